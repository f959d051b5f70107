#pragma once

#include "app/platform/MainLoop.h"
#include "core/ui/RecordingOverlayVisualStyle.h"

#include <QRectF>
#include <functional>
#include <memory>
#include <vector>

class QPainter;

namespace sorvane {

/// The overlay's live waveform: thirteen rounded bars whose heights follow the input level, with
/// a slow sway. It keeps the level smoothing and the phase, ticks 24 times a second on the main
/// loop while it animates, and draws itself into the rectangle its window gives it. Main thread.
class WaveformView {
public:
    static constexpr double tickInterval = 1.0 / 24.0;
    static constexpr double phaseStep = 0.28;

    /// `redraw` asks the window to draw the view again (after a tick or a reset).
    WaveformView(std::shared_ptr<MainLoop> mainLoop, std::function<void()> redraw);
    ~WaveformView();
    WaveformView(const WaveformView&) = delete;
    WaveformView& operator=(const WaveformView&) = delete;

    /// Starts the 1/24 s tick unless it runs already; phase and levels are kept.
    void startAnimating();
    /// Stops the tick and sets phase and both levels to 0.
    void stopAnimating();
    /// One tick: advances the phase and moves the displayed level toward the shaped target level
    /// (fast when rising, slow when falling).
    void tick();

    /// The latest input level, limited to 0...1.
    void setTargetLevel(double level);

    /// Draws the bars into `bounds` (nothing when it is empty or the view is hidden).
    void paint(QPainter& painter, const QRectF& bounds) const;

    bool isVisible() const noexcept { return visible_; }
    void setVisible(bool visible) noexcept { visible_ = visible; }
    bool isAnimating() const noexcept { return static_cast<bool>(timer_); }
    double phase() const noexcept { return phase_; }
    double targetLevel() const noexcept { return targetLevel_; }
    double displayedLevel() const noexcept { return displayedLevel_; }

    /// The level drawn for a target level, before smoothing: (level − 0.1) × 1.45, at least 0,
    /// raised to 0.76, at most 0.86.
    static double shapedLevel(double targetLevel);
    /// The bars' rectangles for a view of `bounds` at the given level and phase, left to right.
    static std::vector<QRectF>
    barRects(const QRectF& bounds, double level, double phase,
             const RecordingOverlayVisualStyle& style = RecordingOverlayVisualStyle::standard);

private:
    std::shared_ptr<MainLoop> mainLoop_;
    std::function<void()> redraw_;
    TaskHandle timer_;
    std::shared_ptr<WaveformView*> self_;
    bool visible_ = false;
    double phase_ = 0.0;
    double targetLevel_ = 0.0;
    double displayedLevel_ = 0.0;
};

} // namespace sorvane
