// Timings of a Wayland session, on a headless sway with XWayland started here, a native Wayland
// test window and the test session's sound server:
//
// - `sorvane toggle` → recording running: the tray application runs in the session; each round
//   runs `sorvane toggle` and times until its debug log says "startRecording ok" (polled every
//   0.5 ms), then stops the (silent, dropped) recording.
// - paste → text in the native window: the mechanisms the application uses, from this process:
//   the clipboard set through the compositor's clipboard control and Ctrl+V through its virtual
//   keyboard, timed from setting the clipboard until the window holds the text (no pause of the
//   paste sequence is in this time: Return is not sent).
//
// Run inside scripts/test-session:
//
//   scripts/test-session build/bench/wayland/sorvane_bench_wayland [ROUNDS]

#include "DesktopTestSupport.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandVirtualKeyboard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace sorvane::test;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%s, %zu rounds: median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms\n", what,
                values.size(), values.at(values.size() / 2), values.at(values.size() * 9 / 10),
                values.front(), values.back());
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    Compositor compositor;
    TrayHarness harness;
    NativeWindow window(compositor, harness.root(), "sorvane-bench-editor");
    harness.setExtraEnvironment({{"WAYLAND_DISPLAY", compositor.waylandDisplay()},
                                 {"DISPLAY", compositor.xwaylandDisplay()},
                                 {"XDG_SESSION_TYPE", "wayland"},
                                 {"XDG_CURRENT_DESKTOP", "sway"}});
    if (!harness.start()) {
        std::fprintf(stderr, "the tray application did not start:\n%s", harness.log().c_str());
        return 1;
    }

    std::vector<double> toggle;
    for (int round = 1; round <= rounds; ++round) {
        const auto sent = Clock::now();
        if (harness.run({"toggle"}).exitCode != 0) {
            return 1;
        }
        while (harness.countInLog("startRecording ok") < static_cast<std::size_t>(round)) {
            if (Clock::now() - sent > 10s) {
                std::fprintf(stderr, "round %d did not start\n%s", round, harness.log().c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        toggle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        std::this_thread::sleep_for(500ms);
        harness.run({"toggle"});
        if (!harness.waitForLog("finishRecording ok", 10s, static_cast<std::size_t>(round))) {
            return 1;
        }
        std::this_thread::sleep_for(1s); // the overlay's look ends
    }
    harness.stop();
    report("sorvane toggle -> recording running (whole process: the command, the socket, the start)", toggle);

    auto connection = std::make_shared<sorvane::WaylandConnection>(compositor.waylandDisplay());
    sorvane::DataControlClipboard clipboard(connection);
    sorvane::WaylandVirtualKeyboard keyboard(connection);
    std::vector<double> sent;
    std::vector<double> arrived;
    for (int round = 1; round <= rounds; ++round) {
        const std::string expected = window.text() + "貼り付け" + std::to_string(round) + "。";
        const auto start = Clock::now();
        clipboard.setText("貼り付け" + std::to_string(round) + "。");
        keyboard.sendPaste();
        sent.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The window reads the clipboard from this process: serve it while waiting.
        while (window.text() != expected) {
            connection->dispatchPending();
            if (Clock::now() - start > 10s) {
                std::fprintf(stderr, "round %d: the text did not arrive (%s)\n", round,
                             window.text().c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        arrived.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    report("clipboard set + Ctrl+V sent (the compositor has both)", sent);
    report("clipboard set -> text in the native window", arrived);
    return 0;
}
