#pragma once

#include "app/platform/MainLoop.h"
#include "app/platform/OverlayWindowController.h"
#include "core/ui/RecordingOverlayVisualStyle.h"
#include "platform/linux/overlay/ProcessingGaugeView.h"
#include "platform/linux/overlay/WaveformView.h"
#include "platform/linux/overlay/X11WindowHints.h"

#include <QColor>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>

class QPainter;
class QWidget;

namespace sorvane {

/// The recording overlay on the Qt desktop: a dark pill of 136×36 drawn with QPainter in a
/// frameless, translucent top-level window that stays above normal windows on every workspace,
/// never takes the keyboard focus and lets clicks through to the window below. It holds the
/// waveform (recording, conversation idle) and the processing gauge (processing, pasted, failed);
/// in conversation mode its border glows blue, fading to a quarter and back every 2.4 s.
///
/// It goes to the bottom centre of the screen that holds the user's active window. Without a
/// compositing manager a window mask keeps the pill's rounded corners. Its animations tick on the
/// main loop only while it is shown; hidden, it has no timer. Main thread.
class QtOverlayWindowController final : public OverlayWindowController {
public:
    /// The active window's frame in X's pixels, or absent when there is none or it is unknown.
    using ActiveWindowFrame = std::function<std::optional<QRect>()>;

    /// The glow's fade from full to a quarter opacity, and back in the same time.
    static constexpr double glowFadeSeconds = 1.2;
    static constexpr double glowTickInterval = 1.0 / 24.0;
    static constexpr double restingBorderWidth = 1.1;
    static constexpr double glowBorderWidth = 2.5;

    /// Builds the window (not shown). `activeWindowFrame` is asked at every placement; empty
    /// means always the primary screen.
    QtOverlayWindowController(std::shared_ptr<MainLoop> mainLoop, ActiveWindowFrame activeWindowFrame);
    ~QtOverlayWindowController() override;
    QtOverlayWindowController(const QtOverlayWindowController&) = delete;
    QtOverlayWindowController& operator=(const QtOverlayWindowController&) = delete;

    void show(State state) override;
    void hide() override;
    void setLevel(double level) override;
    void setConversationGlow(bool on) override;

    /// The first step of `show`: which view shows and which one animates for `state`.
    void updateVisual(State state);
    /// The second step of `show`: moves the window to its place on the active window's screen.
    void positionWindow();

    /// The border's width and colour now (resting, or the glow at this moment).
    double borderWidth() const;
    QColor borderColor() const;
    /// Draws the whole pill (background, gauge, waveform, border) in logical pixels.
    void paint(QPainter& painter) const;

    // For tests and benchmarks.
    QWidget& window() const { return *window_; }
    const WaveformView& waveformView() const { return *waveformView_; }
    const ProcessingGaugeView& progressView() const { return *progressView_; }
    bool conversationGlow() const noexcept { return glowOn_; }
    bool isGlowAnimating() const noexcept { return static_cast<bool>(glowTimer_); }
    /// Whether the rounded shape is kept by a window mask (no compositing manager at the last show).
    bool usesWindowMask() const noexcept { return usesMask_; }

private:
    void startGlowAnimation();
    void stopGlowAnimation();
    void applyShape();
    void redraw();

    std::shared_ptr<MainLoop> mainLoop_;
    ActiveWindowFrame activeWindowFrame_;
    const RecordingOverlayVisualStyle style_ = RecordingOverlayVisualStyle::standard;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<FrameInputWatcher> frameInputWatcher_;
    std::unique_ptr<WaveformView> waveformView_;
    std::unique_ptr<ProcessingGaugeView> progressView_;
    bool glowOn_ = false;
    double glowStartedAt_ = 0.0;
    TaskHandle glowTimer_;
    bool usesMask_ = false;
    std::shared_ptr<QtOverlayWindowController*> self_;
};

} // namespace sorvane
