// sorvane-overlay-probe: shows the recording overlay on $DISPLAY and says where it went, for
// tests that need a display of their own (several screens, a scale factor).
//
//   sorvane-overlay-probe [--frame X,Y,W,H] [--state NAME] [--stay SECONDS]
//
// --frame  the active window's frame in X's pixels (default: none, so the primary screen)
// --state  the look to show (default recording)
// --stay   keeps the overlay shown this long after printing (default 0)
//
// Prints, once the window is mapped, one line per screen ("screen NAME X Y W H available X Y W H
// ratio R") and then "window X Y W H" (X's pixels, from the server) and "logical X Y W H"
// (Qt's geometry), then exits 0; exits 1 when the window did not appear.
#include "app/DebugLog.h"
#include "platform/linux/overlay/QtOverlayWindowController.h"
#include "platform/linux/qt/QtMainLoop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <xcb/xcb.h>

using sorvane::OverlayWindowController;

namespace {

std::optional<QRect> parseRect(const QString& text) {
    const QStringList parts = text.split(',');
    if (parts.size() != 4) {
        return std::nullopt;
    }
    return QRect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
}

OverlayWindowController::State parseState(const QString& name) {
    using State = OverlayWindowController::State;
    for (const State state :
         {State::recording, State::processing, State::pasted, State::failed, State::conversationIdle}) {
        if (name.toStdString() == sorvane::overlayStateName(state)) {
            return state;
        }
    }
    return State::recording;
}

/// The window's area in root coordinates, once the server says it is viewable.
std::optional<QRect> mappedGeometry(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable) {
        return std::nullopt;
    }
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* origin =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    std::optional<QRect> rect;
    if (geometry && origin) {
        rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }
    std::free(geometry);
    std::free(origin);
    return rect;
}

} // namespace

int main(int argc, char** argv) {
    sorvane::DebugLog::setFileOutputEnabled(false);
    QApplication app(argc, argv);
    std::optional<QRect> frame;
    OverlayWindowController::State state = OverlayWindowController::State::recording;
    int staySeconds = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--frame") {
            frame = parseRect(args[i + 1]);
        } else if (args[i] == "--state") {
            state = parseState(args[i + 1]);
        } else if (args[i] == "--stay") {
            staySeconds = args[i + 1].toInt();
        }
    }

    auto loop = std::make_shared<sorvane::QtMainLoop>(&app);
    sorvane::QtOverlayWindowController overlay(loop, [frame] { return frame; });
    overlay.show(state);

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto window = static_cast<xcb_window_t>(overlay.window().winId());
    QElapsedTimer waited;
    waited.start();
    std::optional<QRect> mapped;
    while (!(mapped = mappedGeometry(c, root, window)) && waited.elapsed() < 10000) {
        app.processEvents(QEventLoop::AllEvents, 20);
    }
    xcb_disconnect(c);
    if (!mapped) {
        std::printf("not mapped\n");
        return 1;
    }
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        const QRect a = screen->availableGeometry();
        std::printf("screen %s %d %d %d %d available %d %d %d %d ratio %.2f\n", qPrintable(screen->name()),
                    g.x(), g.y(), g.width(), g.height(), a.x(), a.y(), a.width(), a.height(),
                    screen->devicePixelRatio());
    }
    std::printf("window %d %d %d %d\n", mapped->x(), mapped->y(), mapped->width(), mapped->height());
    const QRect logical = overlay.window().geometry();
    std::printf("logical %d %d %d %d\n", logical.x(), logical.y(), logical.width(), logical.height());
    std::fflush(stdout);
    if (staySeconds > 0) {
        QTimer::singleShot(staySeconds * 1000, &app, &QCoreApplication::quit);
        app.exec();
    }
    return 0;
}
