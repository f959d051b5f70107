/*
 * Turns input levels into smoothed bar heights and draws them. setTargetLevel only stores a level;
 * the repeating tick moves the displayed level toward it and asks the window to redraw, and paint
 * then reads the displayed level and the phase. Painting changes no state, so extra repaints do
 * not speed up the movement.
 */
#include "platform/linux/overlay/WaveformView.h"

#include "core/ui/RecordingWaveformShape.h"

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <algorithm>
#include <cmath>
#include <utility>

namespace sorvane {

namespace {

constexpr double barFillAlpha = 0.92;
constexpr double minimumBarHeight = 2.8;
constexpr double maximumShapedLevel = 0.86;
// Share of the remaining gap closed per tick: from 0 toward 0.66, the first rising tick reaches
// about 0.41 and the second about 0.57.
constexpr double risingRate = 0.62;
constexpr double fallingRate = 0.26;

} // namespace

WaveformView::WaveformView(std::shared_ptr<MainLoop> mainLoop, std::function<void()> redraw)
    : mainLoop_(std::move(mainLoop)), redraw_(std::move(redraw)),
      self_(std::make_shared<WaveformView*>(this)) {}

WaveformView::~WaveformView() {
    timer_.cancel();
    *self_ = nullptr;
}

void WaveformView::startAnimating() {
    if (timer_) {
        return;
    }
    // The tick holds the view weakly: it does nothing once the view is gone.
    timer_ = mainLoop_->startRepeatingTimer(tickInterval, [weak = std::weak_ptr<WaveformView*>(self_)] {
        if (const auto view = weak.lock(); view && *view) {
            (*view)->tick();
        }
    });
}

void WaveformView::stopAnimating() {
    timer_.cancel();
    // startAnimating and isAnimating test this handle, so an empty one replaces the cancelled one.
    timer_ = TaskHandle();
    phase_ = 0.0;
    targetLevel_ = 0.0;
    displayedLevel_ = 0.0;
    redraw_();
}

double WaveformView::shapedLevel(double targetLevel) {
    // The floor at 0 matters beyond silence: a negative base with the exponent 0.76 would give
    // NaN. A target of 0.5 becomes 0.58 here and about 0.66 after the power; the cap is reached
    // from about 0.67.
    const double shaped = std::max((targetLevel - 0.1) * 1.45, 0.0);
    return std::min(std::pow(shaped, 0.76), maximumShapedLevel);
}

void WaveformView::tick() {
    phase_ += phaseStep;
    const double shaped = shapedLevel(targetLevel_);
    const double rate = displayedLevel_ < shaped ? risingRate : fallingRate;
    displayedLevel_ += (shaped - displayedLevel_) * rate;
    redraw_();
}

void WaveformView::setTargetLevel(double level) {
    targetLevel_ = std::clamp(level, 0.0, 1.0);
}

std::vector<QRectF> WaveformView::barRects(const QRectF& bounds, double level, double phase,
                                           const RecordingOverlayVisualStyle& style) {
    std::vector<QRectF> rects;
    // Written as negated comparisons so that a NaN size is refused too.
    if (!(bounds.width() > 0.0) || !(bounds.height() > 0.0)) {
        return rects;
    }
    const std::vector<double> factors =
        RecordingWaveformShape::barHeightFactors(level, phase, style.waveformBarCount);
    const auto n = static_cast<double>(style.waveformBarCount);
    const double w = style.waveformBarWidth;
    // The first bar starts at the left edge and the last one ends at the right edge.
    const double step = w + (bounds.width() - w * n) / std::max(n - 1.0, 1.0);
    const double middle = bounds.center().y();
    rects.reserve(factors.size());
    for (std::size_t i = 0; i < factors.size(); ++i) {
        // At a factor of 1 the bar leaves one pixel free above and below.
        const double h = std::max((bounds.height() - 2.0) * factors[i], minimumBarHeight);
        rects.emplace_back(bounds.left() + step * static_cast<double>(i), middle - h / 2.0, w, h);
    }
    return rects;
}

void WaveformView::paint(QPainter& painter, const QRectF& bounds) const {
    if (!visible_) {
        return;
    }
    const std::vector<QRectF> rects = barRects(bounds, displayedLevel_, phase_);
    if (rects.empty()) {
        return;
    }
    QColor fill(Qt::white);
    fill.setAlphaF(static_cast<float>(barFillAlpha));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const double radius = RecordingOverlayVisualStyle::standard.waveformBarWidth / 2.0;
    for (const QRectF& rect : rects) {
        painter.drawRoundedRect(rect, radius, radius);
    }
}

} // namespace sorvane
