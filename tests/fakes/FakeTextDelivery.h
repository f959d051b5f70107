#pragma once

#include "EventLog.h"
#include "VirtualMainLoop.h"
#include "app/platform/TextDelivery.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::fakes {

/// A clipboard and keyboard that record what they were asked to do: "clipboard TEXT" for each
/// write and "paste TEXT MODE" for each paste shortcut (TEXT is what the clipboard held; MODE
/// becomes pasteThenEnter when Return follows). The waits for the window and before Return are
/// continuations on the virtual main loop, as the session's are.
class FakeTextDelivery final : public TextDelivery, public std::enable_shared_from_this<FakeTextDelivery> {
public:
    struct Paste {
        std::string text;
        bool enterSent = false;
        std::size_t eventIndex = 0;
    };

    FakeTextDelivery(std::shared_ptr<VirtualMainLoop> loop, std::shared_ptr<EventLog> events)
        : loop_(std::move(loop)), events_(std::move(events)) {}

    std::unique_ptr<ClipboardClient> makeClipboardClient() override;
    std::unique_ptr<KeyboardClient> makeKeyboardClient() override;
    std::unique_ptr<PasteTimingClient> makePasteTimingClient(const AdaptivePasteEnterDelay& delay) override;

    /// The next paste shortcut throws std::runtime_error(message).
    void failNextPaste(std::string message) { nextPasteFailure_ = std::move(message); }
    void setClipboard(std::optional<std::string> text) { clipboard_ = std::move(text); }
    /// The next `count` paste chords are not taken by the window (it never asks for the text):
    /// each wait for it lasts the whole limit. Otherwise the session cannot tell (unknown).
    void leaveNextPastesUntaken(int count) { untakenPastes_ = count; }
    /// Whether the keyboard has another chord to try once after an untaken one.
    void setAnotherChord(bool available) { anotherChord_ = available; }
    /// Whether the window that has the focus is a terminal, as the keyboard reports it (nullopt:
    /// nothing tells).
    void setTargetIsTerminal(std::optional<bool> terminal) { targetIsTerminal_ = terminal; }
    /// Runs once, during the next wait before Return (the user switching windows meanwhile).
    void duringNextWaitBeforeEnter(std::function<void()> action) { duringWait_ = std::move(action); }

    const std::optional<std::string>& clipboard() const { return clipboard_; }
    const std::vector<Paste>& pastes() const { return pastes_; }
    /// The waits before Return, in seconds.
    const std::vector<double>& enterDelays() const { return enterDelays_; }

private:
    class Clipboard;
    class Keyboard;
    class Timing;

    void writeClipboard(const std::string& text);
    void sendPaste();
    void sendEnter();
    void afterEnterDelay(double seconds, std::function<void()> then);
    void whenTaken(double limitSeconds, std::function<void(PasteReceipt)> then);
    bool switchChord();

    std::shared_ptr<VirtualMainLoop> loop_;
    std::shared_ptr<EventLog> events_;
    std::optional<std::string> clipboard_;
    std::optional<std::string> nextPasteFailure_;
    std::function<void()> duringWait_;
    int untakenPastes_ = 0;
    bool anotherChord_ = false;
    std::optional<bool> targetIsTerminal_ = false;
    std::vector<Paste> pastes_;
    std::vector<double> enterDelays_;
};

} // namespace sorvane::fakes
