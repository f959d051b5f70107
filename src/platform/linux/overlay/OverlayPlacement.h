#pragma once

#include "core/ui/RecordingOverlayVisualStyle.h"

#include <QPoint>
#include <QRect>
#include <optional>
#include <vector>

class QScreen;

namespace sorvane {

/// Where the overlay goes: bottom centre of the available area of the screen that holds the
/// user's active window, 36 px above its bottom edge or above the panel there.
struct OverlayPlacement {
    /// Between the overlay's bottom edge and the bottom edge of the available area.
    static constexpr int bottomMargin = 36;
    /// The area used when there is no screen at all.
    static constexpr QRect fallbackArea{0, 0, 1440, 900};

    /// The screen that holds most of `nativeFrame` (a window frame in X's own pixels, as the
    /// window manager reports it); the primary screen when the frame is absent or on no screen.
    /// Null only when there is no screen at all.
    static QScreen* screenForFrame(const std::optional<QRect>& nativeFrame);

    /// `availableArea` (logical pixels) with its bottom raised above the panels that reach into
    /// it where the overlay goes: a panel (logical pixels) that overlaps the overlay's columns
    /// (`style`'s width, centred) and whose top edge lies in the area's lower half and above its
    /// bottom. A panel that reserves its space is outside the available area already; one that
    /// does not (an Xfce panel, a dock) would otherwise be covered.
    static QRect
    areaAbovePanels(const QRect& availableArea, const std::vector<QRect>& panels,
                    const RecordingOverlayVisualStyle& style = RecordingOverlayVisualStyle::standard);

    /// A rectangle in X's pixels in the logical pixels of `screen` (its origin kept, its scale
    /// undone), as Qt places windows there.
    static QRect toLogical(const QRect& native, const QScreen& screen);

    /// The overlay's top-left corner in `availableArea` (logical pixels): horizontally centred,
    /// its bottom edge `bottomMargin` above the area's bottom edge.
    static QPoint topLeft(const QRect& availableArea,
                          const RecordingOverlayVisualStyle& style = RecordingOverlayVisualStyle::standard);
};

} // namespace sorvane
