#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::popup {

// The transcript panel's measures, in logical pixels with y growing downwards.

/// The most user-perceived characters of a transcript the panel shows before "…".
constexpr std::size_t maxShownCharacters = 100;
/// The panel's width, and the width the label's text wraps in.
constexpr int panelWidth = 300;
constexpr int labelWidth = 254;
/// The box the label's text is measured in (taller text is cut off).
constexpr int labelMeasureHeight = 400;
constexpr int minimumLabelHeight = 18;
/// Pixel size of the fonts: the label, the "貼り付け" title, the "✕" title.
constexpr int labelFontPixels = 13;
constexpr int actionFontPixels = 12;
constexpr int closeFontPixels = 11;
/// The panel's bottom edge sits this far above the bottom of the screen's available area (above
/// the recording overlay).
constexpr int bottomMargin = 90;
/// Opacity of the panel while it is not hovered, and while it is.
constexpr double restingOpacity = 0.28;
constexpr double hoveredOpacity = 1.0;
/// Seconds: fade in on hover, back on leaving, out on dismissal; the dismissal after leaving.
constexpr double hoverInSeconds = 0.15;
constexpr double hoverOutSeconds = 0.25;
constexpr double fadeOutSeconds = 0.2;
constexpr double dismissAfterLeaveSeconds = 8.0;

/// The text the panel shows: the transcript itself, or its first `maxShownCharacters`
/// user-perceived characters followed by "…" when it has more.
std::string displayText(const std::string& transcript);

/// The panel's parts for a label of the given measured text height.
struct PanelLayout {
    QSize size;
    QRect label;
    QRect pasteButton;
    QRect closeButton;
};
/// Label height = `measuredTextHeight` (rounded up) but at least 18; panel height = label + 52.
PanelLayout panelLayout(double measuredTextHeight);

/// One screen: its whole area and the part windows may use (without panels and docks).
struct ScreenArea {
    QRect geometry;
    QRect available;
};

/// The available area of the screen that holds `activeWindowFrame`: the screen containing the
/// frame's centre, else the one sharing most of its area with it; the primary screen's when
/// there is no frame or it lies on no screen. `screens` is not empty; `primary` indexes it.
QRect chooseAvailableArea(const std::vector<ScreenArea>& screens, std::size_t primary,
                          const std::optional<QRect>& activeWindowFrame);

/// The panel's top-left corner: centred horizontally in `area`, its bottom edge `bottomMargin`
/// above the area's bottom.
QPoint panelPosition(const QRect& area, const QSize& panelSize);

} // namespace sorvane::popup
