// Placement with several screens: the offscreen platform stands in for a desktop of two monitors
// side by side, as Qt sees the RandR monitors of an X11 desktop. (Xvfb cannot show Qt two screens:
// its Xinerama heads all lie at the origin and its RandR refuses extra monitors.)

#include "app/DebugLog.h"
#include "fakes/VirtualMainLoop.h"
#include "platform/linux/overlay/OverlayPlacement.h"
#include "platform/linux/overlay/QtOverlayWindowController.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace sorvane {
namespace {

using State = OverlayWindowController::State;

/// Two monitors: "left" 1280×800 at the origin (the primary one) and "right" 1920×1080 to its right.
QApplication& twoScreenApplication() {
    static int argc = 1;
    static char name[] = "sorvane-overlay-screens-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        const std::filesystem::path config =
            std::filesystem::temp_directory_path() /
            ("sorvane-overlay-screens-" + std::to_string(::getpid()) + ".json");
        std::ofstream(config) << R"({"screens": [
            {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
            {"name": "right", "x": 1280, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
        ]})";
        const std::string platform = "offscreen:configfile=" + config.string();
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        DebugLog::setFileOutputEnabled(false);
        return new QApplication(argc, argv);
    }();
    return *app;
}

TEST(OverlayScreens, TheOverlayGoesToTheScreenThatHoldsMostOfTheActiveWindow) {
    twoScreenApplication();
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    struct Case {
        const char* what;
        std::optional<QRect> frame;
        QPoint expected;
    };
    const Case cases[] = {
        {"on the left screen", QRect(100, 100, 600, 400), QPoint(572, 728)},
        {"on the right screen", QRect(1500, 100, 300, 200), QPoint(1280 + 960 - 68, 1080 - 36 - 36)},
        {"mostly on the right screen", QRect(1200, 0, 400, 300), QPoint(2172, 1008)},
        {"mostly on the left screen", QRect(1000, 0, 400, 300), QPoint(572, 728)},
        {"no active window: the primary screen", std::nullopt, QPoint(572, 728)},
        {"a window on no screen: the primary screen", QRect(9000, 9000, 100, 100), QPoint(572, 728)},
    };
    auto loop = std::make_shared<fakes::VirtualMainLoop>();
    std::optional<QRect> frame;
    QtOverlayWindowController overlay(loop, [&frame] { return frame; });
    for (const Case& c : cases) {
        frame = c.frame;
        overlay.show(State::recording);
        EXPECT_EQ(overlay.window().pos(), c.expected) << c.what;
        EXPECT_EQ(overlay.window().size(), QSize(136, 36)) << c.what;
    }
    // Showing while shown places the window again: the user moved to the other screen.
    frame = QRect(100, 100, 600, 400);
    overlay.show(State::processing);
    EXPECT_EQ(overlay.window().pos(), QPoint(572, 728));
    overlay.hide();
}

// A panel that reserves no space (an Xfce panel set so, a dock) lies inside the available area:
// the overlay goes above it when it would cover it, and stays where it is for panels elsewhere.
TEST(OverlayPlacement, GoesAbovePanelsAtTheBottomThatReserveNoSpace) {
    const QRect area(0, 0, 1280, 800);
    struct Case {
        const char* what;
        std::vector<QRect> panels;
        int overlayTop;
    };
    const Case cases[] = {
        {"no panel", {}, 728},
        {"a panel across the bottom", {QRect(0, 760, 1280, 40)}, 760 - 36 - 36},
        {"a short centred panel (a dock)", {QRect(500, 752, 280, 48)}, 752 - 36 - 36},
        {"two panels: the higher one counts", {QRect(0, 770, 1280, 30), QRect(600, 740, 80, 60)}, 740 - 72},
        {"a panel at the bottom left, clear of the overlay", {QRect(0, 760, 300, 40)}, 728},
        {"a panel at the top", {QRect(0, 0, 1280, 30)}, 728},
        {"a panel down the left side", {QRect(0, 0, 48, 800)}, 728},
        {"a panel below the area (it reserves its space)", {QRect(0, 800, 1280, 40)}, 728},
        {"a panel that only touches the overlay's column edge", {QRect(708, 760, 100, 40)}, 728},
    };
    for (const Case& c : cases) {
        const QRect above = OverlayPlacement::areaAbovePanels(area, c.panels);
        EXPECT_EQ(OverlayPlacement::topLeft(above), QPoint(572, c.overlayTop)) << c.what;
    }
    // Another screen's origin and a smaller area (a panel reserving its space at the top).
    EXPECT_EQ(OverlayPlacement::topLeft(OverlayPlacement::areaAbovePanels(QRect(1280, 30, 1920, 1050),
                                                                          {QRect(1280, 1040, 1920, 40)})),
              QPoint(1280 + 960 - 68, 1040 - 72));
}

} // namespace
} // namespace sorvane
