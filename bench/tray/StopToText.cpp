// Stop → text in the window: the real tray application, a test window, speech into the null
// sink and a local transcription server that answers at once. Each round records 5 s, sends the
// stop key through XTest and times until the window holds the text (before the Return that
// follows after its fixed 0.18 s pause; the focus stays put, so no focus pause applies). Run
// inside scripts/test-session:
//
//   scripts/test-session build/bench/tray/sorvane_bench_stop_to_text [ROUNDS]

#include "DesktopTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace sorvane::test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    TrayHarness harness;
    auto window = harness.openWindow("SorvaneBench");
    if (!harness.start()) {
        std::fprintf(stderr, "the tray application did not start:\n%s", harness.log().c_str());
        return 1;
    }
    std::vector<double> values;
    std::string expected;
    for (int round = 1; round <= rounds; ++round) {
        keys::tap("ctrl+shift+space");
        if (!harness.waitForLog("startRecording ok", 10s, static_cast<std::size_t>(round))) {
            std::fprintf(stderr, "round %d did not start\n", round);
            return 1;
        }
        const auto started = Clock::now();
        SpeechPlayback speech; // about 6 s of speech: still speaking when the stop comes
        std::this_thread::sleep_until(started + 5s);
        const std::string before = window->text();
        expected = before + TrayHarness::cleanedTranscript;
        const auto stop = Clock::now();
        keys::tapKeycodes({37, 50, 65}); // Ctrl+Shift+Space
        while (window->text().rfind(expected, 0) != 0) {
            if (Clock::now() - stop > 20s) {
                std::fprintf(stderr, "round %d: no text\n%s", round, harness.log().c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        values.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stop).count());
        speech.finish();
        if (!harness.waitForLog("paste command sent", 10s, static_cast<std::size_t>(round))) {
            return 1;
        }
        std::this_thread::sleep_for(1500ms); // the pasted look and the Return
    }
    std::sort(values.begin(), values.end());
    std::printf(
        "stop -> text in the window, 5 s recordings, %d rounds: median %.1f ms, min %.1f ms, max %.1f ms\n",
        rounds, values.at(values.size() / 2), values.front(), values.back());
    harness.stop();
    return 0;
}
