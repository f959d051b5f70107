#pragma once

#include "app/platform/MainLoop.h"
#include "app/platform/TranscriptPopupController.h"

#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

class TranscriptPopupPanel;

/// The transcript popup as a small light panel at the bottom centre of the screen that holds the
/// active window, 90 px above the bottom of its available area. It shows the transcript (at most
/// 100 user-perceived characters, then "…"), "貼り付け" and "✕"; it is faint (opacity 0.28),
/// opaque while the pointer is over it, and fades out (0.2 s) by itself: after the time `show`
/// was given, or 8 s after the pointer left it. One panel at a time; a new `show` replaces it.
///
/// The panel never takes the keyboard focus, on show, hover or click, so "貼り付け" pastes into
/// the window the user is in. Nothing runs while no panel is shown. Main thread.
class QtTranscriptPopupController final : public TranscriptPopupController {
public:
    /// Sends a text into whichever window is active now.
    using Paste = std::function<void(const std::string& text)>;
    /// Runs an action that reaches the orchestration (QtMainLoop::runGated).
    using RunGated = std::function<void(std::function<void()>)>;
    /// The active window's frame in logical coordinates, or absent (the primary screen is used).
    using ActiveWindowFrame = std::function<std::optional<QRect>()>;

    /// The automatic dismissal is timed on `mainLoop`. "貼り付け" hands the whole transcript to
    /// `paste` through `runGated`.
    QtTranscriptPopupController(std::shared_ptr<MainLoop> mainLoop, RunGated runGated, Paste paste,
                                ActiveWindowFrame activeWindowFrame);
    /// Removes every panel at once.
    ~QtTranscriptPopupController() override;
    QtTranscriptPopupController(const QtTranscriptPopupController&) = delete;
    QtTranscriptPopupController& operator=(const QtTranscriptPopupController&) = delete;

    void show(const std::string& text, double autoHideAfter) override;
    void dismiss() override;

    // For tests.
    /// The panel shown now; null when none is (a panel fading out is no longer current).
    TranscriptPopupPanel* panel() const { return panel_; }
    /// Panels still on screen, the current one and those fading out.
    std::vector<TranscriptPopupPanel*> panelsOnScreen() const;
    /// Whether an automatic dismissal is scheduled.
    bool isDismissScheduled() const { return dismissTimer_ && !dismissTimer_.isCancelled(); }
    /// The full text of the last `show`.
    const std::string& storedText() const { return storedText_; }

private:
    void scheduleDismiss(double seconds);
    void cancelDismiss();
    void hoverEntered(TranscriptPopupPanel* panel);
    void hoverLeft(TranscriptPopupPanel* panel);
    void pasteClicked(TranscriptPopupPanel* panel);
    void place(TranscriptPopupPanel& panel) const;

    std::shared_ptr<MainLoop> mainLoop_;
    RunGated runGated_;
    Paste paste_;
    ActiveWindowFrame activeWindowFrame_;
    TranscriptPopupPanel* panel_ = nullptr; ///< owned; deleted when its fade-out ends
    std::vector<QPointer<TranscriptPopupPanel>> fading_;
    TaskHandle dismissTimer_;
    std::string storedText_;
};

} // namespace sorvane
