/*
 * Picks the screen that a window frame lies on and works out where the overlay window goes on it.
 * X reports frames in its own pixels while Qt lays out in scaled units, so screens are compared in
 * X's pixels and toLogical converts a rectangle for one given screen. An available area can first
 * be cut down by areaAbovePanels, and topLeft then centres the overlay near the bottom of the area
 * it is given.
 */
#include "platform/linux/overlay/OverlayPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace sorvane {

namespace {

/// A screen's area in X's pixels. Qt keeps a scaled screen's origin and divides its size by the
/// device pixel ratio; this undoes that.
QRect nativeGeometry(const QScreen& screen) {
    const QRect logical = screen.geometry();
    const double ratio = screen.devicePixelRatio();
    // Rounded, not truncated, because a fractional ratio may give a product just under the whole
    // pixel count.
    return {logical.topLeft(), QSize(static_cast<int>(std::lround(logical.width() * ratio)),
                                     static_cast<int>(std::lround(logical.height() * ratio)))};
}

long long area(const QRect& rect) {
    // Widened before multiplying so that the product cannot overflow int; a disjoint intersection
    // counts as 0.
    return rect.isEmpty() ? 0 : static_cast<long long>(rect.width()) * rect.height();
}

} // namespace

QScreen* OverlayPlacement::screenForFrame(const std::optional<QRect>& nativeFrame) {
    QScreen* best = nullptr;
    if (nativeFrame && !nativeFrame->isEmpty()) {
        long long bestArea = 0;
        for (QScreen* screen : QGuiApplication::screens()) {
            const long long overlap = area(nativeGeometry(*screen).intersected(*nativeFrame));
            // Strictly greater: a screen without overlap is never chosen, and on a tie the earlier
            // one in Qt's list stays.
            if (overlap > bestArea) {
                best = screen;
                bestArea = overlap;
            }
        }
    }
    // Null when Qt has no screen at all.
    return best ? best : QGuiApplication::primaryScreen();
}

QRect OverlayPlacement::areaAbovePanels(const QRect& availableArea, const std::vector<QRect>& panels,
                                        const RecordingOverlayVisualStyle& style) {
    const double centre = availableArea.x() + availableArea.width() / 2.0;
    const double left = centre - style.windowWidth / 2.0;
    const double right = centre + style.windowWidth / 2.0;
    const int middle = availableArea.y() + availableArea.height() / 2;
    QRect area = availableArea;
    for (const QRect& panel : panels) {
        const bool overlapsColumns = panel.x() < right && panel.x() + panel.width() > left;
        // Only panels that start below the middle and share columns with the centred overlay
        // count. Comparing with the already reduced bottom lets the highest panel win in any
        // order: tops at 1040 and 1000 leave 999 as the last row.
        if (panel.isEmpty() || !overlapsColumns || panel.y() <= middle || panel.y() > area.bottom()) {
            continue;
        }
        area.setBottom(panel.y() - 1);
    }
    return area;
}

QRect OverlayPlacement::toLogical(const QRect& native, const QScreen& screen) {
    const QPoint origin = screen.geometry().topLeft();
    const double ratio = screen.devicePixelRatio();
    // Only the offset from the screen's origin is scaled: with origin x 1920 and ratio 2, native x
    // 2120 becomes 2020.
    const QPointF topLeft = origin + QPointF(native.topLeft() - origin) / ratio;
    // Rounds outwards, so the result covers every partly touched unit.
    return QRectF(topLeft, QSizeF(native.size()) / ratio).toAlignedRect();
}

QPoint OverlayPlacement::topLeft(const QRect& availableArea, const RecordingOverlayVisualStyle& style) {
    const double x = availableArea.x() + availableArea.width() / 2.0 - style.windowWidth / 2.0;
    // Uses y + height, one past the last row, since QRect::bottom() is one less.
    const double y = availableArea.y() + availableArea.height() - bottomMargin - style.windowHeight;
    return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

} // namespace sorvane
