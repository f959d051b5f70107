/*
 * Gives the overlay tests one shared QApplication and reads facts back from drawn images. findBars
 * scans columns for bright runs and measures each run's height in its middle column, while
 * filledWidth walks one row and uses colourDistance to tell fill from background.
 */
#include "OverlayTestSupport.h"

#include "app/DebugLog.h"

#include <QApplication>
#include <algorithm>
#include <cstdlib>

namespace sorvane::test {

void ensureApplication(const char* platform) {
    static int argc = 1;
    static char name[] = "sorvane-overlay-tests";
    static char* argv[] = {name, nullptr};
    // Runs once, so the first caller's platform holds for the whole process; Qt reads the variable
    // when the application is constructed.
    static QApplication* app = [platform] {
        ::setenv("QT_QPA_PLATFORM", platform, 1);
        DebugLog::setFileOutputEnabled(false);
        auto* created = new QApplication(argc, argv);
        created->setQuitOnLastWindowClosed(false);
        return created;
    }();
    (void)app;
}

namespace {

// The darkest channel is high only for near-white pixels, so a saturated blue does not count as
// bright.
int brightness(QRgb pixel) {
    return std::min({qRed(pixel), qGreen(pixel), qBlue(pixel)});
}

} // namespace

std::vector<FoundBar> findBars(const QImage& image, const QRect& area, int threshold) {
    std::vector<FoundBar> bars;
    const auto columnIsBright = [&](int x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            if (brightness(image.pixel(x, y)) > threshold) {
                return true;
            }
        }
        return false;
    };
    for (int x = area.left(); x <= area.right(); ++x) {
        if (!columnIsBright(x)) {
            continue;
        }
        FoundBar bar;
        bar.left = x;
        while (x <= area.right() && columnIsBright(x)) {
            ++x;
        }
        bar.width = x - bar.left;
        const int middle = bar.left + bar.width / 2;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            // Half the threshold, so that the dimmer, smoothed ends of a bar count towards its
            // height.
            if (brightness(image.pixel(middle, y)) > threshold / 2) {
                ++bar.height;
            }
        }
        bars.push_back(bar);
    }
    return bars;
}

int colourDistance(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Starts at 2 and stops two short of the right edge: a 136-pixel image gives 2 when empty and 134
// when full.
int filledWidth(const QImage& image, int y, const QColor& empty, const QColor& fill) {
    // From inside the left border, as far as the pixels stay nearer the fill.
    int x = 2;
    while (x < image.width() - 2) {
        const QColor pixel = image.pixelColor(x, y);
        if (colourDistance(pixel, fill) >= colourDistance(pixel, empty)) {
            break;
        }
        ++x;
    }
    return x;
}

} // namespace sorvane::test
