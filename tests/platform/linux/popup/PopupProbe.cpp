// sorvane-popup-probe: shows the transcript popup on $DISPLAY, as the application does, and says
// when the window manager put it on the screen, for tests that run their own display and window
// manager.
//
//   sorvane-popup-probe [--text TEXT] [--seconds SECONDS] [--report FILE]
//
// --text     the transcript (default a Japanese sentence)
// --seconds  how long the popup stays (default 3, the application's time)
// --report   also writes each line to FILE as it happens (the standard output arrives at the end)
//
// Prints "window ID" (decimal) once the native window exists, then "viewable MILLISECONDS" when
// the server first reports it viewable, "geometry X Y W H" (root coordinates), and "dismissed"
// when the popup went away by itself; exits 0 then. Prints "never viewable" and exits 1 when it
// was not viewable by the time it was dismissed.
#include "app/DebugLog.h"
#include "platform/linux/popup/QtTranscriptPopupController.h"
#include "platform/linux/popup/TranscriptPopupPanel.h"
#include "platform/linux/qt/QtMainLoop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace {

std::FILE* report = nullptr;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (report) {
        std::fprintf(report, "%s\n", line.c_str());
        std::fflush(report);
    }
}

bool viewable(xcb_connection_t* c, xcb_window_t window) {
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool result = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return result;
}

std::optional<QRect> rootGeometry(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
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
    QApplication::setApplicationName(QStringLiteral("Sorvane"));
    std::string text = "今日は良い天気なので散歩に行きます。";
    double seconds = 3.0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--text") {
            text = args[i + 1].toStdString();
        } else if (args[i] == "--seconds") {
            seconds = args[i + 1].toDouble();
        } else if (args[i] == "--report") {
            report = std::fopen(args[i + 1].toLocal8Bit().constData(), "w");
        }
    }

    auto loop = std::make_shared<sorvane::QtMainLoop>(&app);
    sorvane::QtTranscriptPopupController popup(
        loop, [](std::function<void()> action) { action(); }, [](const std::string&) {},
        [] { return std::optional<QRect>(); });
    popup.show(text, seconds);
    const auto window = static_cast<xcb_window_t>(popup.panel()->winId());
    say("window " + std::to_string(window));

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    QElapsedTimer shown;
    shown.start();
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!seen && viewable(c, window)) {
            seen = true;
            say("viewable " + std::to_string(shown.elapsed()));
            if (const std::optional<QRect> g = rootGeometry(c, root, window)) {
                say("geometry " + std::to_string(g->x()) + " " + std::to_string(g->y()) + " " +
                    std::to_string(g->width()) + " " + std::to_string(g->height()));
            }
        }
        if (popup.panelsOnScreen().empty()) {
            say(seen ? "dismissed" : "never viewable");
            app.exit(seen ? 0 : 1);
        }
    });
    poll.start();
    const int status = app.exec();
    xcb_disconnect(c);
    return status;
}
