/*
 * Drives the overlay from the moment a state is shown until it is hidden. Showing picks the view
 * for the state, places the window, sets its hints and shape while it is still unmapped, maps it
 * and then starts the glow if that is on. The two views and the glow timer ask for a redraw, and
 * the window's paint event calls back into one routine that draws the whole pill from the current
 * state.
 */
#include "platform/linux/overlay/QtOverlayWindowController.h"

#include "app/DebugLog.h"
#include "platform/linux/common/SessionType.h"
#include "platform/linux/overlay/OverlayPlacement.h"
#include "platform/linux/overlay/X11WindowHints.h"

#include <QEasingCurve>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <cmath>
#include <utility>
#include <vector>

namespace sorvane {

namespace {

constexpr double backgroundWhite = 0.035;
constexpr double backgroundAlpha = 0.9;
constexpr double restingBorderAlpha = 0.2;
constexpr double glowRed = 0.2;
constexpr double glowGreen = 0.75;
constexpr double glowBlue = 1.0;
constexpr double glowLowAlpha = 0.25;

/// The frameless, translucent window that never takes the focus or a click; the controller draws it.
class OverlayWindow final : public QWidget {
public:
    explicit OverlayWindow(std::function<void(QPainter&)> paint)
        : QWidget(nullptr, floatingWindowFlags<Qt::WindowFlags>(
                               Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint |
                                   Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput,
                               Qt::X11BypassWindowManagerHint)),
          paint_(std::move(paint)) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        // Has to be set before the native window exists, because the visual with an alpha channel
        // is chosen then; the controller forces that creation with winId() in its constructor.
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setWindowTitle(QStringLiteral("Sorvane overlay"));
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        // The controller narrows this clip to the pill and restores it before drawing the border,
        // so the border is kept to the region being repainted as well.
        painter.setClipRegion(event->region());
        paint_(painter);
    }

private:
    std::function<void(QPainter&)> paint_;
};

/// The ease-in-ease-out timing of the glow (the cubic Bézier 0.42, 0, 0.58, 1).
const QEasingCurve& easeInEaseOut() {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
        return c;
    }();
    return curve;
}

QColor rgba(double red, double green, double blue, double alpha) {
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue),
                            static_cast<float>(alpha));
}

} // namespace

QtOverlayWindowController::QtOverlayWindowController(std::shared_ptr<MainLoop> mainLoop,
                                                     ActiveWindowFrame activeWindowFrame)
    : mainLoop_(std::move(mainLoop)), activeWindowFrame_(std::move(activeWindowFrame)),
      self_(std::make_shared<QtOverlayWindowController*>(this)) {
    window_ = std::make_unique<OverlayWindow>([this](QPainter& painter) { paint(painter); });
    waveformView_ = std::make_unique<WaveformView>(mainLoop_, [this] { redraw(); });
    progressView_ = std::make_unique<ProcessingGaugeView>(mainLoop_, [this] { redraw(); });
    window_->setFixedSize(static_cast<int>(style_.windowWidth), static_cast<int>(style_.windowHeight));
    // The native window exists from here on, so the first show only maps it.
    window_->winId();
    // In place before the first show, since a window manager frames the window as it is mapped.
    // The watcher keeps this id, so the native window must not be recreated under another.
    frameInputWatcher_ = std::make_unique<FrameInputWatcher>(window_->winId());
}

// The pointer in self_ is cleared as well as the timer cancelled: a tick that still comes finds an
// expired weak pointer or a null controller and does nothing.
QtOverlayWindowController::~QtOverlayWindowController() {
    glowTimer_.cancel();
    *self_ = nullptr;
}

// On an overlay that is visible already this changes the view and the place, but keeps the hints
// and the shape from when it was last mapped.
void QtOverlayWindowController::show(State state) {
    DebugLog::write("overlay show state=" + std::string(overlayStateName(state)));
    updateVisual(state);
    positionWindow();
    if (!window_->isVisible()) {
        // The window manager forgets both when the window is withdrawn.
        requestAllWorkspaces(window_->winId());
        applyShape();
        window_->show();
    }
    window_->raise();
    passClicksThroughFrame(window_->winId()); // a frame it already has; new ones are seen by the watcher
    // The start time is not touched here, so the glow goes on from where the clock puts it, and a
    // timer that runs already is kept.
    if (glowOn_) {
        startGlowAnimation();
    }
}

void QtOverlayWindowController::hide() {
    DebugLog::write("overlay hide");
    waveformView_->stopAnimating();
    progressView_->stopAnimating();
    // glowOn_ stays as it is; only the timer goes, and the next show starts it again.
    stopGlowAnimation();
    window_->hide();
}

void QtOverlayWindowController::setLevel(double level) {
    waveformView_->setTargetLevel(level);
}

void QtOverlayWindowController::setConversationGlow(bool on) {
    glowOn_ = on;
    stopGlowAnimation();
    if (on) {
        // Switching it on again starts the fade anew rather than adding a second one.
        glowStartedAt_ = mainLoop_->now();
        if (window_->isVisible()) {
            startGlowAnimation();
        }
    }
    // Needed when the glow goes off: with the timer stopped, no tick would replace the blue border
    // by the resting one.
    redraw();
}

void QtOverlayWindowController::updateVisual(State state) {
    // The waveform first, then the gauge: at most one of them animates at a time.
    switch (state) {
    case State::recording:
    case State::conversationIdle:
        waveformView_->setVisible(true);
        waveformView_->startAnimating();
        progressView_->setVisible(false);
        progressView_->stopAnimating();
        break;
    case State::processing:
        waveformView_->setVisible(false);
        waveformView_->stopAnimating();
        progressView_->setVisible(true);
        progressView_->startAnimating();
        break;
    case State::pasted:
        waveformView_->setVisible(false);
        waveformView_->stopAnimating();
        progressView_->setVisible(true);
        progressView_->stopAnimating();
        // Must follow stopAnimating, which empties the gauge; the other way round the pasted look
        // would be blank.
        progressView_->setPhase(1.0);
        break;
    // The gauge counts as visible but is left at phase 0, where it paints nothing, so a failure
    // shows the bare pill and its border.
    case State::failed:
        waveformView_->setVisible(false);
        waveformView_->stopAnimating();
        progressView_->setVisible(true);
        progressView_->stopAnimating();
        break;
    }
    redraw();
}

void QtOverlayWindowController::positionWindow() {
    const std::optional<QRect> frame = activeWindowFrame_ ? activeWindowFrame_() : std::nullopt;
    const QScreen* screen = OverlayPlacement::screenForFrame(frame);
    QRect area = OverlayPlacement::fallbackArea;
    if (screen) {
        // The panels come in X's pixels while availableGeometry is logical, so they are converted
        // first. Without a screen there is no scale to undo, and the fallback area is used as it
        // is.
        std::vector<QRect> panels;
        for (const QRect& native : panelAreas()) {
            panels.push_back(OverlayPlacement::toLogical(native, *screen));
        }
        area = OverlayPlacement::areaAbovePanels(screen->availableGeometry(), panels, style_);
    }
    window_->move(OverlayPlacement::topLeft(area, style_));
    redraw();
}

double QtOverlayWindowController::borderWidth() const {
    return glowOn_ ? glowBorderWidth : restingBorderWidth;
}

QColor QtOverlayWindowController::borderColor() const {
    if (!glowOn_) {
        return rgba(1.0, 1.0, 1.0, restingBorderAlpha);
    }
    // Full to a quarter in 1.2 s, then back in reverse, with the same easing both ways.
    const double elapsed = std::max(mainLoop_->now() - glowStartedAt_, 0.0);
    // At 3.0 s, cycle and forward are both 0.6, half of the fade; at 4.2 s, cycle is 1.8 and
    // forward is 2.4 - 1.8 = 0.6 again, on the way back. The clamp above rules out a negative
    // cycle.
    const double cycle = std::fmod(elapsed, 2.0 * glowFadeSeconds);
    const double forward = cycle <= glowFadeSeconds ? cycle : 2.0 * glowFadeSeconds - cycle;
    const double progress = easeInEaseOut().valueForProgress(forward / glowFadeSeconds);
    // Opacity runs from 1.0 down to 0.25; half way, where the symmetric curve gives 0.5, it is 1.0
    // - 0.75 × 0.5 = 0.625.
    return rgba(glowRed, glowGreen, glowBlue, 1.0 + (glowLowAlpha - 1.0) * progress);
}

void QtOverlayWindowController::paint(QPainter& painter) const {
    const QRectF bounds(0.0, 0.0, style_.windowWidth, style_.windowHeight);
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath pill;
    pill.addRoundedRect(bounds, style_.cornerRadius, style_.cornerRadius);
    painter.save();
    painter.setClipPath(pill, Qt::IntersectClip);
    painter.fillPath(pill, rgba(backgroundWhite, backgroundWhite, backgroundWhite, backgroundAlpha));
    // The gauge covers the whole pill and is cut by its rounded corners; the waveform lies above.
    progressView_->paint(painter, bounds);
    const QRectF waveform((style_.windowWidth - style_.waveformWidth) / 2.0,
                          (style_.windowHeight - style_.waveformHeight) / 2.0, style_.waveformWidth,
                          style_.waveformHeight);
    waveformView_->paint(painter, waveform);
    painter.restore();

    // The border lies inside the pill's edge, above everything else.
    const double width = borderWidth();
    QPen pen(borderColor());
    pen.setWidthF(width);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so moving the path in by half the width (1.25 for the 2.5
    // glow) puts the stroke's outer edge on the pill's edge. The radius shrinks equally to keep
    // the corners concentric.
    const double inset = width / 2.0;
    painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), style_.cornerRadius - inset,
                            style_.cornerRadius - inset);
}

// A tick only asks for a repaint; the colour is worked out from the clock at that moment, so late
// or dropped ticks make the fade coarser but not slower.
void QtOverlayWindowController::startGlowAnimation() {
    if (glowTimer_) {
        return;
    }
    glowTimer_ = mainLoop_->startRepeatingTimer(
        glowTickInterval, [weak = std::weak_ptr<QtOverlayWindowController*>(self_)] {
            if (const auto controller = weak.lock(); controller && *controller) {
                (*controller)->redraw();
            }
        });
}

void QtOverlayWindowController::stopGlowAnimation() {
    glowTimer_.cancel();
    glowTimer_ = TaskHandle();
}

void QtOverlayWindowController::applyShape() {
    // A translucent window shows black where it is transparent unless a compositing manager
    // blends it; without one the window itself takes the pill's shape.
    usesMask_ = isX11Application() && !isCompositingManagerRunning(window_->winId());
    if (usesMask_) {
        QPainterPath pill;
        pill.addRoundedRect(QRectF(0.0, 0.0, style_.windowWidth, style_.windowHeight), style_.cornerRadius,
                            style_.cornerRadius);
        window_->setMask(QRegion(pill.toFillPolygon().toPolygon()));
    } else {
        window_->clearMask();
    }
}

// update() only queues a paint and merges repeated requests. A hidden window is skipped, since
// mapping it paints it whole.
void QtOverlayWindowController::redraw() {
    if (window_ && window_->isVisible()) {
        window_->update();
    }
}

} // namespace sorvane
