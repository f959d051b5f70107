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

} // namespace
} // namespace sorvane
