// Overlay benchmarks.
//
//   BM_WaveformFrame            one frame of the recording look as the 1/24 s tick makes it: the
//                               tick and a full draw of the pill into a 136×36 ARGB image (the
//                               window's backing store); CPU time of the process per frame.
//   BM_WaveformFrameOnDisplay   the same through the real window: tick, synchronous repaint and
//                               the flush of the backing store to the X server (needs a display).
//   BM_ShowToMapped             show(recording) on a hidden overlay until the X server reports the
//                               window viewable (the window manager has mapped it); wall time.
//                               Needs a display with a window manager: run under scripts/test-session.

#include "app/DebugLog.h"
#include "platform/linux/overlay/QtOverlayWindowController.h"
#include "platform/linux/qt/QtMainLoop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace {

using namespace sorvane;
using State = OverlayWindowController::State;

QApplication& application() {
    static int argc = 1;
    static char name[] = "sorvane-bench-overlay";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (std::getenv("DISPLAY") == nullptr) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        DebugLog::setFileOutputEnabled(false);
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct Overlay {
    std::shared_ptr<QtMainLoop> loop = std::make_shared<QtMainLoop>(&application());
    QtOverlayWindowController controller{loop, nullptr};
};

bool onX11() {
    return QGuiApplication::platformName() == "xcb";
}

void BM_WaveformFrame(benchmark::State& state) {
    Overlay overlay;
    overlay.controller.updateVisual(State::recording);
    overlay.controller.setLevel(0.7);
    QImage image(136, 36, QImage::Format_ARGB32_Premultiplied);
    auto& waveform = const_cast<WaveformView&>(overlay.controller.waveformView());
    for (auto _ : state) {
        waveform.tick();
        image.fill(Qt::transparent);
        QPainter painter(&image);
        overlay.controller.paint(painter);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    overlay.controller.hide();
}
BENCHMARK(BM_WaveformFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_WaveformFrameOnDisplay(benchmark::State& state) {
    if (!onX11()) {
        state.SkipWithError("needs an X display");
        return;
    }
    Overlay overlay;
    overlay.controller.show(State::recording);
    overlay.controller.setLevel(0.7);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    auto& waveform = const_cast<WaveformView&>(overlay.controller.waveformView());
    for (auto _ : state) {
        waveform.tick();
        overlay.controller.window().repaint(); // paints and flushes to the server at once
    }
    overlay.controller.hide();
}
BENCHMARK(BM_WaveformFrameOnDisplay)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

bool viewable(xcb_connection_t* c, xcb_window_t window) {
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool result = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return result;
}

void BM_ShowToMapped(benchmark::State& state) {
    if (!onX11()) {
        state.SkipWithError("needs an X display with a window manager");
        return;
    }
    Overlay overlay;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto window = static_cast<xcb_window_t>(overlay.controller.window().winId());
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        overlay.controller.show(State::recording);
        while (!viewable(c, window)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

        overlay.controller.hide();
        // Let the window manager finish withdrawing it before the next show.
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 150) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    xcb_disconnect(c);
}
BENCHMARK(BM_ShowToMapped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

BENCHMARK_MAIN();
