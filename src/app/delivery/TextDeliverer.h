#pragma once

#include "app/delivery/DeliveryOutcome.h"
#include "app/delivery/DeliveryTarget.h"
#include "app/platform/ApplicationFocus.h"
#include "app/platform/MainLoop.h"
#include "app/platform/Settings.h"
#include "app/platform/TextDelivery.h"
#include "core/delivery/PasteController.h"
#include "core/pipeline/VoiceProfile.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sorvane {

/// How a finished text gets into the window it was dictated for, or nowhere: the checks of that
/// window just before the keys, bringing it back when another one is in front, the Return rules
/// (listed windows, terminals, windows nothing tells), the paste sequence and its confirmation,
/// and the fallback of leaving the text on the clipboard. Every step writes its log line; the
/// caller shows the outcome (overlay, popup, history). Main thread.
class TextDeliverer : public std::enable_shared_from_this<TextDeliverer> {
public:
    /// Between activating the saved window and focusing its element.
    static constexpr double focusRestorePauseSeconds = 0.2;
    /// After the pause, how often and how long the window is looked for in front before the
    /// text is kept undelivered.
    static constexpr double focusRestoreCheckSeconds = 0.05;
    static constexpr double focusRestoreLimitSeconds = 0.6;

    struct Request {
        std::string text;
        PasteMode mode = PasteMode::pasteThenEnter;
        DeliveryTarget target;
        /// The focus moved away from the target during the recording: the popup shows the text.
        bool focusMovedDuringRecording = false;
        /// Another window came to the front while the key was looked up (the keyring's unlock
        /// prompt): this program's own doing, so bringing the target back shows no popup.
        bool focusTakenByKeyLookup = false;
    };
    using Completion = std::function<void(const DeliveryOutcome&)>;

    static std::shared_ptr<TextDeliverer> create(std::shared_ptr<MainLoop> mainLoop,
                                                 std::shared_ptr<ApplicationFocus> focus,
                                                 std::shared_ptr<TextDelivery> delivery,
                                                 std::shared_ptr<Settings> settings);

    /// Delivers `request.text`; `done` is called once, on the main thread, perhaps after the
    /// target's focus was brought back. `inputTrusted` false: no key can be sent, the text is
    /// left on the clipboard. One delivery at a time: one asked for while another runs (its focus
    /// restore, its waits for the window and before Return) starts when that one has ended, so
    /// that no text replaces another on the clipboard before its window took it.
    void deliver(Request request, bool inputTrusted, Completion done);

    /// Whether the target window is in front now.
    bool targetIsFrontmost(const DeliveryTarget& target) const { return target.isFrontmost(*focus_); }

private:
    TextDeliverer(std::shared_ptr<MainLoop> mainLoop, std::shared_ptr<ApplicationFocus> focus,
                  std::shared_ptr<TextDelivery> delivery, std::shared_ptr<Settings> settings);

    struct Delivery;
    void start(const std::shared_ptr<Delivery>& delivery, bool inputTrusted);
    /// The running delivery has ended: the next one waiting starts.
    void ended();
    void chooseWindow(const std::shared_ptr<Delivery>& delivery);
    void restoreFocus(const std::shared_ptr<Delivery>& delivery);
    void confirmFocusRestored(const std::shared_ptr<Delivery>& delivery, double waited);
    void paste(const std::shared_ptr<Delivery>& delivery);
    /// The paste sequence's end: the outcome of the delivery.
    void pasted(const std::shared_ptr<Delivery>& delivery, const PasteController::Outcome& outcome);
    /// The paste mode for the window that gets the keys: `mode`, or pasteOnly where no Return may
    /// follow (a listed window, a terminal, a window nothing tells).
    PasteMode returnRule(PasteMode mode, const std::optional<bool>& terminal,
                         const std::optional<std::string>& windowClass) const;
    /// No key is sent: the text on the clipboard, the reason in the log.
    void keepOnClipboard(const std::shared_ptr<Delivery>& delivery, DeliveryOutcome::Reason reason);

    std::shared_ptr<MainLoop> mainLoop_;
    std::shared_ptr<ApplicationFocus> focus_;
    std::shared_ptr<TextDelivery> delivery_;
    std::shared_ptr<Settings> settings_;
    bool delivering_ = false;
    std::deque<std::function<void()>> waiting_;
};

} // namespace sorvane
