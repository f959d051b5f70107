#pragma once

#include "app/platform/MainLoop.h"
#include "core/ui/ProcessingGaugeVisualStyle.h"

#include <functional>
#include <memory>

class QPainter;
class QRectF;

namespace sorvane {

/// The overlay's processing gauge: a translucent fill that grows from the left to 94 % in about
/// 1.8 s and then pulses its opacity; drawn full and still for the pasted look. It ticks 30 times
/// a second on the main loop while it animates. Main thread.
class ProcessingGaugeView {
public:
    static constexpr double tickInterval = 1.0 / 30.0;
    /// Where the fill stops growing and starts to pulse.
    static constexpr double holdPhase = 0.94;
    static constexpr double phaseStep = 0.018;
    static constexpr double pulseStep = 0.12;

    /// `redraw` asks the window to draw the view again (after a tick or a reset).
    ProcessingGaugeView(std::shared_ptr<MainLoop> mainLoop, std::function<void()> redraw);
    ~ProcessingGaugeView();
    ProcessingGaugeView(const ProcessingGaugeView&) = delete;
    ProcessingGaugeView& operator=(const ProcessingGaugeView&) = delete;

    /// Starts from empty with the 1/30 s tick, unless the tick runs already (then nothing changes).
    void startAnimating();
    /// Stops the tick and empties the gauge.
    void stopAnimating();
    /// One tick: grows the fill until it holds, then advances the pulse.
    void tick();
    /// Sets the filled fraction (the pasted look sets 1.0) and redraws.
    void setPhase(double phase);

    /// Draws the fill into `bounds` (nothing when it is empty, the phase is 0 or the view is hidden).
    void paint(QPainter& painter, const QRectF& bounds) const;

    bool isVisible() const noexcept { return visible_; }
    void setVisible(bool visible) noexcept { visible_ = visible; }
    bool isAnimating() const noexcept { return static_cast<bool>(timer_); }
    double phase() const noexcept { return phase_; }
    double pulse() const noexcept { return pulse_; }

    /// The fill's opacity: the style's base opacity, swung between 55 % and 100 % of it by the
    /// pulse once the fill holds.
    static double fillOpacity(double phase, double pulse,
                              const ProcessingGaugeVisualStyle& style = ProcessingGaugeVisualStyle::standard);

private:
    std::shared_ptr<MainLoop> mainLoop_;
    std::function<void()> redraw_;
    TaskHandle timer_;
    std::shared_ptr<ProcessingGaugeView*> self_;
    bool visible_ = false;
    double phase_ = 0.0;
    double pulse_ = 0.0;
};

} // namespace sorvane
