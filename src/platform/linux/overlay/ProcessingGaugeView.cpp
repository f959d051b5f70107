/*
 * Animates a fill through two numbers, the filled fraction and a pulse angle, which a repeating
 * timer advances and paint() reads. Each change asks the owner to redraw; nothing is drawn from
 * the tick itself.
 */
#include "platform/linux/overlay/ProcessingGaugeView.h"

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <algorithm>
#include <cmath>
#include <utility>

namespace sorvane {

ProcessingGaugeView::ProcessingGaugeView(std::shared_ptr<MainLoop> mainLoop, std::function<void()> redraw)
    : mainLoop_(std::move(mainLoop)), redraw_(std::move(redraw)),
      self_(std::make_shared<ProcessingGaugeView*>(this)) {}

ProcessingGaugeView::~ProcessingGaugeView() {
    // A tick that still arrives after this finds the shared pointer null or expired and does
    // nothing.
    timer_.cancel();
    *self_ = nullptr;
}

void ProcessingGaugeView::startAnimating() {
    if (timer_) {
        return; // a gauge that already fills is not restarted
    }
    phase_ = 0.0;
    pulse_ = 0.0;
    timer_ =
        mainLoop_->startRepeatingTimer(tickInterval, [weak = std::weak_ptr<ProcessingGaugeView*>(self_)] {
            if (const auto view = weak.lock(); view && *view) {
                (*view)->tick();
            }
        });
}

void ProcessingGaugeView::stopAnimating() {
    timer_.cancel();
    // The empty handle is what isAnimating() and the next startAnimating() test.
    timer_ = TaskHandle();
    phase_ = 0.0;
    pulse_ = 0.0;
    redraw_();
}

void ProcessingGaugeView::tick() {
    if (phase_ < holdPhase) {
        // Capped at exactly 0.94, which the pulse test relies on. With steps of 0.018 this takes
        // 53 ticks, about 1.8 s.
        phase_ = std::min(phase_ + phaseStep, holdPhase);
    } else {
        pulse_ += pulseStep;
    }
    redraw_();
}

void ProcessingGaugeView::setPhase(double phase) {
    phase_ = phase;
    redraw_();
}

double ProcessingGaugeView::fillOpacity(double phase, double pulse, const ProcessingGaugeVisualStyle& style) {
    double opacity = style.fillAlpha;
    if (phase >= holdPhase) {
        // The sine is mapped to 0.55 to 1.0. A pulse of 0 gives 0.775, which is also the steady
        // factor when the phase is set to 1.0 without ticking.
        opacity *= (std::sin(pulse) + 1.0) * 0.5 * 0.45 + 0.55;
    }
    return opacity;
}

void ProcessingGaugeView::paint(QPainter& painter, const QRectF& bounds) const {
    // The negated comparisons also turn away NaN.
    if (!visible_ || !(bounds.width() > 0.0) || !(bounds.height() > 0.0) || !(phase_ > 0.0)) {
        return;
    }
    const ProcessingGaugeVisualStyle& style = ProcessingGaugeVisualStyle::standard;
    const double width = bounds.width() * std::clamp(phase_, 0.0, 1.0);
    QColor fill = QColor::fromRgbF(static_cast<float>(style.fillRed), static_cast<float>(style.fillGreen),
                                   static_cast<float>(style.fillBlue));
    fill.setAlphaF(static_cast<float>(fillOpacity(phase_, pulse_, style)));
    painter.fillRect(QRectF(bounds.left(), bounds.top(), width, bounds.height()), fill);
}

} // namespace sorvane
