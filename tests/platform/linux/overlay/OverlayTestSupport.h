#pragma once

// Helpers of the overlay tests: the application object and pixel facts of a drawn overlay.

#include <QColor>
#include <QImage>
#include <vector>

namespace sorvane::test {

/// The QApplication of the test process (created once with `platform`, "offscreen" or "xcb").
void ensureApplication(const char* platform);

/// One bar found in an image: its left column, width and height in pixels.
struct FoundBar {
    int left = 0;
    int width = 0;
    int height = 0;
};

/// The bright (near-white) bars in `area` of `image`, left to right: runs of columns that hold
/// a pixel brighter than `threshold`; each bar's height is the bright pixels of its middle column.
std::vector<FoundBar> findBars(const QImage& image, const QRect& area, int threshold = 160);

/// How far the gauge reaches from the left in row `y`: the columns from the left edge (inside the
/// border) whose colour is nearer `fill` than the empty background.
int filledWidth(const QImage& image, int y, const QColor& empty, const QColor& fill);

/// Colour distance (largest channel difference).
int colourDistance(const QColor& a, const QColor& b);

} // namespace sorvane::test
