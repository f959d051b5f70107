#pragma once

#include "core/delivery/PasteController.h"
#include "platform/linux/delivery/PasteChordProbe.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace sorvane {

class ClipboardWatchers;
class QtMainLoop;
class X11ClipboardRestore;
class X11Connection;
class X11SelectionOwner;

/// CLIPBOARD held on the backends' own X connection, the one the paste keys go out on; when the
/// window pastes with Shift+Insert (xterm, gvim, mlterm, Emacs: some insert the PRIMARY
/// selection), PRIMARY holds the text as well. On an X11 session the paste is confirmed by the
/// request of the window's own client for the text, made after the chord and read (see
/// X11SelectionOwner::handedOverToClientOf). The wait for it is a continuation on the event loop
/// (whenTaken); the short waits for a clipboard watcher before the chord and for the end of the
/// window's reading before the clipboard is given back turn the event loop in place, with the
/// orchestration's tasks held back (QtMainLoop::Deferral). Main thread.
class X11ClipboardClient final : public ClipboardClient {
public:
    /// `chord`: what the paste's chord probe found of the window (its class and chord).
    X11ClipboardClient(std::shared_ptr<X11Connection> connection, std::shared_ptr<X11SelectionOwner> owner,
                       std::shared_ptr<QtMainLoop> mainLoop, std::shared_ptr<PasteChordProbe> chord,
                       std::shared_ptr<ClipboardWatchers> watchers,
                       std::unique_ptr<X11ClipboardRestore> restore = nullptr);
    ~X11ClipboardClient() override;

    std::optional<std::string> readString() override;
    void writeString(const std::string& text) override;
    void beforePasteChord() override;
    void whenTaken(double limitSeconds, std::function<void(PasteReceipt)> then) override;
    void pasteEnded() override;

    /// The longest wait for a program watching the clipboard to ask for the new content's formats.
    static constexpr double watcherWaitSeconds = 0.1;
    /// The same for a program seen to ask: the wait ends with its question, so a longer bound
    /// costs nothing and covers a busy moment.
    static constexpr double knownWatcherWaitSeconds = 0.5;
    /// The further wait for a window that asked after the chord but not yet for the text.
    static constexpr double pendingPasteExtraSeconds = 3.0;
    /// How long the window must have read nothing before the clipboard is given back: a program
    /// may read the text again right after its paste (some ask twice), and must get it again.
    static constexpr double readingStoppedSeconds = 0.04;
    /// The longest wait for that pause.
    static constexpr double readingStoppedLimitSeconds = 1.0;

private:
    struct Wait;
    /// What the wait for the window came to, once it has ended.
    PasteReceipt receipt(xcb_window_t target);
    /// Waits, answering requests, until the text was last read `readingStoppedSeconds` ago. After
    /// Return (which waits longer than that) it normally returns at once.
    void waitUntilReadingStops();
    /// Runs the event loop in place (the requests are answered on it; the orchestration's own
    /// tasks wait) until `done` holds, at most `limitSeconds`.
    void waitFor(const std::function<bool()>& done, double limitSeconds);
    /// Calls `then`, from the event loop, once `done` holds or `limitSeconds` have passed; the
    /// requests are answered meanwhile and nothing else is held back.
    void when(std::function<bool()> done, double limitSeconds, std::function<void()> then);

    std::shared_ptr<ClipboardWatchers> watchers_;
    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<X11SelectionOwner> owner_;
    std::shared_ptr<QtMainLoop> mainLoop_;
    std::shared_ptr<PasteChordProbe> chord_;
    std::optional<xcb_window_t> target_;
    std::string program_;
    bool askedBeforeChord_ = true; // no wait, no late question to look for
    std::size_t requestsBeforeChord_ = 0;
    int waits_ = 0;
    std::unique_ptr<X11ClipboardRestore> restore_;
    std::chrono::steady_clock::time_point takenAt_;
    std::size_t handOversWhenTaken_ = 0;
    std::shared_ptr<Wait> wait_;
};

} // namespace sorvane
