/*
 * Computes the transcript panel's text, the rectangles of its parts and its place on a screen. The
 * functions keep no state and create no window: the label's measured height gives the panel's
 * size, and the size and the chosen area give its position.
 */
#include "platform/linux/popup/PopupLayout.h"

#include "core/util/Text.h"

#include <algorithm>
#include <cmath>

namespace sorvane::popup {

std::string displayText(const std::string& transcript) {
    if (text::graphemeCount(transcript) <= maxShownCharacters) {
        return transcript;
    }
    return text::graphemePrefix(transcript, maxShownCharacters) + "…";
}

PanelLayout panelLayout(double measuredTextHeight) {
    // Rounding down could cut the last line. A measured 35.2 gives a label of 36, a panel of 88
    // and a paste button at y 56.
    const int labelHeight = std::max(minimumLabelHeight, static_cast<int>(std::ceil(measuredTextHeight)));
    // From the top: 12 margin, the label, 8, the 22 high paste button, 10 margin.
    const int height = labelHeight + 52;
    PanelLayout layout;
    layout.size = QSize(panelWidth, height);
    layout.label = QRect(14, 12, labelWidth, labelHeight);
    layout.pasteButton = QRect(14, height - 10 - 22, 90, 22);
    layout.closeButton = QRect(272, 8, 18, 18);
    return layout;
}

QRect chooseAvailableArea(const std::vector<ScreenArea>& screens, std::size_t primary,
                          const std::optional<QRect>& activeWindowFrame) {
    if (activeWindowFrame && activeWindowFrame->isValid()) {
        const QPoint centre = activeWindowFrame->center();
        for (const ScreenArea& screen : screens) {
            if (screen.geometry.contains(centre)) {
                return screen.available;
            }
        }
        // The centre can lie in a gap between screens or outside them all. On equal shares the
        // earlier screen wins.
        const ScreenArea* best = nullptr;
        long long bestArea = 0;
        for (const ScreenArea& screen : screens) {
            const QRect shared = screen.geometry.intersected(*activeWindowFrame);
            const long long area = static_cast<long long>(shared.width()) * shared.height();
            if (!shared.isEmpty() && area > bestArea) {
                best = &screen;
                bestArea = area;
            }
        }
        if (best) {
            return best->available;
        }
    }
    // An index past the end falls back to the last screen.
    return screens.at(std::min(primary, screens.size() - 1)).available;
}

QPoint panelPosition(const QRect& area, const QSize& panelSize) {
    const int x = area.x() + (area.width() - panelSize.width()) / 2;
    // A panel 88 high in an area from 0 to 900 starts at y 722.
    const int y = area.y() + area.height() - bottomMargin - panelSize.height();
    return {x, y};
}

} // namespace sorvane::popup
