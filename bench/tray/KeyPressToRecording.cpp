// Key press → recording running, in the tray application's own set-up: the benchmark sends
// Ctrl+Shift+Space through XTest on a connection of its own, and times the way to the recorder's
// stream being ready, in three parts: the X event (XTest request → hotkey callback), the
// orchestration (callback → main-thread hop → toggle → start of the recorder), and the recorder's
// start (connection to the sound server and stream ready). Run inside scripts/test-session:
//
//   scripts/test-session build/bench/tray/sorvane_bench_keypress [ROUNDS] [--media]
//
// --media: with media control on, so that every recording also starts the media preparation
// (start players on the session bus beforehand to give it work).

#include "app/AppDelegate.h"
#include "platform/linux/qt/QtMainLoop.h"
#include "platform/linux/session/DesktopSession.h"
#include "platform/linux/x11/X11Connection.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Marks {
    Clock::time_point sent, hotkey, recorderCalled, recorderReady;
};

/// Times the recorder's start and makes every stop return no file, so the benchmark's
/// recordings are never processed.
class TimedRecorder final : public sorvane::Recorder {
public:
    TimedRecorder(std::shared_ptr<sorvane::Recorder> inner, Marks& marks)
        : inner_(std::move(inner)), marks_(marks) {}
    std::filesystem::path startRecording() override {
        marks_.recorderCalled = Clock::now();
        std::filesystem::path file = inner_->startRecording();
        marks_.recorderReady = Clock::now();
        ++started;
        return file;
    }
    std::optional<std::filesystem::path> stopRecording() override {
        if (const auto file = inner_->stopRecording()) {
            std::filesystem::remove(*file);
        }
        return std::nullopt;
    }
    std::optional<sorvane::MeterReading> currentMeters() override { return inner_->currentMeters(); }
    std::optional<std::filesystem::path> currentURL() const override { return inner_->currentURL(); }
    int started = 0;

private:
    std::shared_ptr<sorvane::Recorder> inner_;
    Marks& marks_;
};

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void report(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values.at(static_cast<std::size_t>(q * static_cast<double>(values.size() - 1)));
    };
    std::printf("%-34s median %7.2f ms   p90 %7.2f ms   min %7.2f ms   max %7.2f ms\n", name, at(0.5),
                at(0.9), values.front(), values.back());
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const bool mediaControl = argc > 2 && std::string(argv[2]) == "--media";
    // A private home, so the benchmark's log, settings and instance lock stay out of the way.
    char folderTemplate[] = "/tmp/sorvane-bench-keypress.XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(folderTemplate);
    // The sound server stays the session's, found through the runtime folder replaced below.
    if (std::getenv("PULSE_SERVER") == nullptr && std::getenv("XDG_RUNTIME_DIR") != nullptr) {
        ::setenv("PULSE_SERVER",
                 (std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native").c_str(), 1);
    }
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        std::filesystem::create_directories(folder / name);
        std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
        ::setenv(name, (folder / name).c_str(), 1);
    }
    // No key here: the key onboarding would open its dialog; it is answered "later" beforehand.
    std::filesystem::create_directories(folder / "XDG_CONFIG_HOME" / "Sorvane");
    std::FILE* settings = std::fopen((folder / "XDG_CONFIG_HOME" / "Sorvane" / "settings.ini").c_str(), "w");
    if (settings != nullptr) {
        std::fputs("groq-api-key-onboarding-dismissed=true\n", settings);
        if (mediaControl) {
            std::fputs("recording-media-control-enabled=true\n", settings);
        }
        std::fclose(settings);
    }

    auto connection = std::make_shared<sorvane::X11Connection>();
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication application(argc, argv);
    sorvane::DesktopSession session = sorvane::makeDesktopSession(application, connection);

    Marks marks;
    auto recorder = std::make_shared<TimedRecorder>(session.environment.recorder, marks);
    session.environment.recorder = recorder;
    const sorvane::HotkeyControllerFactory makeHotkeys = session.environment.makeHotkeyController;
    session.environment.makeHotkeyController = [&marks,
                                                makeHotkeys](sorvane::HotkeyPressedCallback onPressed) {
        return makeHotkeys([&marks, onPressed](const std::string& source) {
            marks.hotkey = Clock::now();
            onPressed(source);
        });
    };
    auto delegate = sorvane::AppDelegate::create(session.environment);
    delegate->applicationDidFinishLaunching();

    xcb_connection_t* keyboard = xcb_connect(nullptr, nullptr);
    const auto key = [keyboard](std::uint8_t type, std::uint8_t keycode) {
        xcb_test_fake_input(keyboard, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    constexpr std::uint8_t control = 37, shift = 50, space = 65;
    const auto pressHotkey = [&](bool timed) {
        key(XCB_KEY_PRESS, control);
        key(XCB_KEY_PRESS, shift);
        xcb_flush(keyboard);
        if (timed) {
            marks.sent = Clock::now();
        }
        key(XCB_KEY_PRESS, space);
        xcb_flush(keyboard);
        key(XCB_KEY_RELEASE, space);
        key(XCB_KEY_RELEASE, shift);
        key(XCB_KEY_RELEASE, control);
        xcb_flush(keyboard);
    };

    std::vector<double> xEvent, orchestration, recorderStart, total;
    int round = 0;
    QTimer driver;
    driver.setInterval(400);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (delegate->isRecording()) {
            xEvent.push_back(milliseconds(marks.hotkey - marks.sent));
            orchestration.push_back(milliseconds(marks.recorderCalled - marks.hotkey));
            recorderStart.push_back(milliseconds(marks.recorderReady - marks.recorderCalled));
            total.push_back(milliseconds(marks.recorderReady - marks.sent));
            pressHotkey(false); // stop
            return;
        }
        if (round++ == rounds) {
            QApplication::quit();
            return;
        }
        pressHotkey(true); // start
    });
    driver.start();
    QApplication::exec();
    xcb_disconnect(keyboard);
    delegate->applicationWillTerminate();

    std::printf("key press -> recording running, %zu rounds (recorder started %d times)\n", total.size(),
                recorder->started);
    if (total.empty()) {
        std::fprintf(stderr, "no round completed; see %s/XDG_DATA_HOME/Sorvane/debug.log\n", folder.c_str());
        return 1;
    }
    report("X event (XTest -> hotkey)", xEvent);
    report("orchestration (hotkey -> recorder)", orchestration);
    report("recorder start (-> stream ready)", recorderStart);
    report("total", total);
    if (mediaControl) {
        std::ifstream log(folder / "XDG_DATA_HOME" / "Sorvane" / "debug.log");
        int prepared = 0;
        int paused = 0;
        for (std::string line; std::getline(log, line);) {
            prepared += line.find("youtube pause prepare async begin") != std::string::npos ? 1 : 0;
            paused +=
                line.find("youtube pause media-remote-pause reason=fast-preflight") != std::string::npos &&
                        line.find("confirmed=true") != std::string::npos
                    ? 1
                    : 0;
        }
        std::printf("media preparations %d, confirmed pauses %d\n", prepared, paused);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
