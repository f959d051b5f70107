// The clipboard given back after a dictation (restore-clipboard=true): the real tray application,
// a test window, speech into the null sink and a local transcription server that answers at once.
// Before each round another program (xclip) holds a text; the program logs, per paste, how long
// saving it took, and how long after the window's read of the dictated text the clipboard was
// given back ("afterRead": with Return it includes the Return's own pause; without, the 40 ms the
// window is given to read again) and how long the hand-over itself took ("elapsed"). Rounds
// alternate between a window that gets Return and one listed for no Return. Run inside
// scripts/test-session:
//
//   scripts/test-session build/bench/tray/sorvane_bench_clipboard_restore [ROUNDS]

#include "DesktopTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

using namespace sorvane::test;

namespace {

/// The value of `name=` in each line of `log` holding `fragment`, in order.
std::vector<double> figures(const std::string& log, const std::string& fragment, const std::string& name) {
    std::vector<double> values;
    const std::regex value(name + "=([0-9.]+)ms");
    for (const std::string& line : sorvane::testing::splitLines(log)) {
        std::smatch match;
        if (line.find(fragment) != std::string::npos && std::regex_search(line, match, value)) {
            values.push_back(std::stod(match[1]));
        }
    }
    return values;
}

void report(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("%s: no values\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("%s (%zu): median %.1f ms, min %.1f ms, max %.1f ms\n", what, values.size(),
                values.at(values.size() / 2), values.front(), values.back());
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    TrayHarness harness;
    sorvane::testing::writeFile(harness.root() / "config" / "Sorvane" / "settings.ini",
                                "restore-clipboard=true\nno-return-window-classes=SorvaneBenchNoReturn\n");
    auto withReturn = harness.openWindow("SorvaneBench");
    auto withoutReturn = harness.openWindow("SorvaneBenchNoReturn");
    if (!harness.start()) {
        std::fprintf(stderr, "the tray application did not start:\n%s", harness.log().c_str());
        return 1;
    }
    const std::filesystem::path copied = harness.root() / "copied";
    sorvane::testing::writeFile(copied, "前にコピーした文");
    std::map<bool, std::string> lines; // the log lines of each kind of round
    for (int round = 1; round <= rounds; ++round) {
        const bool enter = round % 2 == 1;
        TestWindow& window = enter ? *withReturn : *withoutReturn;
        runProcess({"/bin/sh", "-c",
                    "exec xclip -selection clipboard -i '" + copied.string() + "' >/dev/null 2>&1"});
        std::this_thread::sleep_for(200ms);
        window.activate();
        const std::size_t logged = harness.log().size();
        keys::tap("ctrl+shift+space");
        if (!harness.waitForLog("startRecording ok", 10s, static_cast<std::size_t>(round))) {
            std::fprintf(stderr, "round %d did not start\n", round);
            return 1;
        }
        {
            SpeechPlayback speech;
            speech.finish();
        }
        keys::tap("ctrl+shift+space");
        if (!harness.waitForLog("clipboard restored", 20s, static_cast<std::size_t>(round))) {
            std::fprintf(stderr, "round %d: not restored\n%s", round, harness.log().c_str());
            return 1;
        }
        lines[enter] += harness.log().substr(logged);
    }
    for (const bool enter : {true, false}) {
        std::printf("%s:\n", enter ? "with Return" : "without Return");
        report("  saving the previous clipboard", figures(lines[enter], "clipboard saved", "elapsed"));
        report("  given back after the window's read",
               figures(lines[enter], "clipboard restored", "afterRead"));
        report("  the hand-over itself", figures(lines[enter], "clipboard restored", "elapsed"));
    }
    return 0;
}
