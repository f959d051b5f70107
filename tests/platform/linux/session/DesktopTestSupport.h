#pragma once

// End-to-end runs of the tray application inside the test session (scripts/test-session): the
// real program on the test X display, the null sink standing in for the microphone, a local
// server speaking the transcription endpoint, and test windows that report what they receive.

#include "RecorderTestSupport.h"
#include "support/LocalHTTPServer.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::test {

using namespace std::chrono_literals;

/// Waits until `done()` holds, checking every 25 ms; false when `limit` passed first.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// A `sorvane-test-window`: a text field in a window of the given WM_CLASS class that writes its
/// text to a file on every change and logs the keys it receives.
class TestWindow {
public:
    /// `name` tells its report apart from other windows of the same class (default: the class).
    /// `arguments` are added to the program's (see tests/support/testwindow/TestWindow.cpp).
    TestWindow(const std::filesystem::path& folder, const std::string& windowClass,
               const std::string& name = {}, const std::vector<std::string>& arguments = {});
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    const std::string& windowClass() const { return windowClass_; }
    /// The window's text now.
    std::string text() const;
    /// The keys received so far ("Ctrl+V", "Return", ...), oldest first.
    std::vector<std::string> keys() const;
    /// Waits until the text equals `expected`.
    bool waitForText(const std::string& expected, std::chrono::milliseconds limit = 15s) const;
    /// Makes it the active window and waits until the window manager says so.
    void activate();
    /// Whether it is the active window.
    bool isActive() const;
    /// Closes the window: its program ends (what it received stays readable).
    void close();

private:
    std::string windowClass_;
    std::filesystem::path report_;
    std::string windowID_; ///< decimal, as xdotool writes it
    std::unique_ptr<ChildProcess> process_;
};

/// The tray application with folders of its own (home, data, config, runtime, temporary), a
/// canary API key in secrets.env, and a local transcription server.
class TrayHarness {
public:
    /// A key that must never show up in any output.
    static constexpr const char* canaryKey = "gsk_e2eCanary_4fQ9zT7wLm2XvR8p";
    /// What the server answers by default, and the text after the fillers are removed.
    static constexpr const char* spokenTranscript = "えーと、今日はいい天気ですね。";
    static constexpr const char* cleanedTranscript = "今日はいい天気ですね。";

    TrayHarness();
    ~TrayHarness();
    TrayHarness(const TrayHarness&) = delete;
    TrayHarness& operator=(const TrayHarness&) = delete;

    testing::LocalHTTPServer& groq() { return groq_; }
    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path temporaryFolder() const;
    std::filesystem::path logFile() const;
    ChildProcess::EnvironmentChanges environment() const;
    /// Added to (and overriding) the environment of every later start and run.
    void setExtraEnvironment(ChildProcess::EnvironmentChanges changes) { extra_ = std::move(changes); }

    /// Starts `sorvane` and waits for its launch to finish (the Fn registration is its last log
    /// line, or the duplicate line); false when it exited or did not get there. `launcher` runs
    /// it (`setpriv ... --`), when given.
    bool start(const std::vector<std::string>& launcher = {});
    /// SIGTERM, then waits (at most 15 s) for the exit; the result, or nullopt when it hung.
    std::optional<ProcessResult> stop();
    ChildProcess* process() { return tray_.get(); }

    /// Runs `sorvane ARGS...` to its end with the same environment.
    ProcessResult run(const std::vector<std::string>& arguments) const;

    std::unique_ptr<TestWindow> openWindow(const std::string& windowClass, const std::string& name = {},
                                           const std::vector<std::string>& arguments = {});

    /// The whole debug log.
    std::string log() const;
    std::size_t countInLog(std::string_view fragment) const;
    /// Waits until the log holds `fragment` at least `occurrences` times.
    bool waitForLog(std::string_view fragment, std::chrono::milliseconds limit = 15s,
                    std::size_t occurrences = 1) const;

    /// The recording files ("Sorvane-*.m4a") in the temporary folder.
    std::vector<std::string> recordingFiles() const;

private:
    TemporaryFolder root_;
    testing::LocalHTTPServer groq_;
    std::unique_ptr<ChildProcess> tray_;
    ChildProcess::EnvironmentChanges extra_;
};

/// Plays generated Japanese speech (espeak-ng) into the test sink, from construction until the
/// speech ends (about two seconds).
class SpeechPlayback {
public:
    SpeechPlayback();
    ~SpeechPlayback();
    SpeechPlayback(const SpeechPlayback&) = delete;
    SpeechPlayback& operator=(const SpeechPlayback&) = delete;
    /// Waits for the end of the speech.
    void finish();

private:
    std::unique_ptr<ChildProcess> player_;
};

/// Key events sent through XTest on the test display: by key name through xdotool, or by raw
/// keycode (F19 = 197 has no key name in the default layout).
namespace keys {
/// `xdotool key NAME` (e.g. "ctrl+shift+space").
void tap(const std::string& name);
void down(const std::string& name);
void up(const std::string& name);
/// Presses and releases a raw keycode, holding it for `held`.
void tapKeycode(int keycode, std::chrono::milliseconds held = 60ms);
/// Presses the keycodes in order, then releases them in reverse order, in one go through XTest
/// (no helper process), e.g. {37, 50, 65} for Ctrl+Shift+Space.
void tapKeycodes(const std::vector<int>& keycodes);
} // namespace keys

/// The test programs, as built.
std::string testWindowProgram();
std::string testCompositorProgram();
std::string testInputMethodProgram();

/// A headless sway with XWayland (tests/support/wayland/sorvane-test-compositor) for as long as
/// the object lives, and what clients need to reach it.
class Compositor {
public:
    Compositor() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{testCompositorProgram(), (folder_.path() / "compositor").string()});
        const std::filesystem::path envFile = folder_.path() / "compositor" / "env";
        if (!process_->waitForFile(envFile, 60s)) {
            throw std::runtime_error("the test compositor did not start: " + process_->stderrSoFar());
        }
        for (const std::string& line : testing::splitLines(testing::readFile(envFile))) {
            const std::size_t equals = line.find('=');
            values_[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    ~Compositor() {
        process_->sendSignal(SIGTERM);
        if (!process_->waitFor(10s)) {
            process_->sendSignal(SIGKILL);
            process_->wait();
        }
    }

    const std::string& waylandDisplay() const { return values_.at("WAYLAND_DISPLAY"); }
    const std::string& xwaylandDisplay() const { return values_.at("DISPLAY"); }

    /// `swaymsg COMMAND`; whether the compositor accepted it.
    bool command(const std::string& command) const {
        return runProcess({"swaymsg", "-s", values_.at("SWAYSOCK"), command}).exitCode == 0;
    }
    /// The app id of the focused window (its X11 class for an XWayland window), from the
    /// compositor's tree ("" when none).
    std::string focusedAppID() const {
        const ProcessResult tree = runProcess({"swaymsg", "-s", values_.at("SWAYSOCK"), "-t", "get_tree"});
        // The focused node is the one with "focused": true; its app_id (or its window properties'
        // class) follows in the same object.
        const std::size_t focused = tree.out.find("\"focused\": true");
        if (focused == std::string::npos) {
            return {};
        }
        const std::size_t next = tree.out.find("\"focused\":", focused + 10);
        for (const std::string key : {"\"app_id\": \"", "\"class\": \""}) {
            const std::size_t at = tree.out.find(key, focused);
            if (at != std::string::npos && (next == std::string::npos || at < next)) {
                const std::size_t start = at + key.size();
                return tree.out.substr(start, tree.out.find('"', start) - start);
            }
        }
        return {};
    }

private:
    TemporaryFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::map<std::string, std::string> values_;
};

/// A `sorvane-test-window` in the compositor's session whose app id (or X11 class) is `appID`:
/// a native Wayland window, or with `Platform::xwayland` an X11 window on its XWayland. It has the
/// focus once made.
class NativeWindow {
public:
    enum class Platform { wayland, xwayland };

    /// `name` tells its report apart from other windows of the same app id (default: the app id).
    /// `arguments` are added to the program's (see tests/support/testwindow/TestWindow.cpp).
    NativeWindow(const Compositor& compositor, const std::filesystem::path& folder, const std::string& appID,
                 Platform platform = Platform::wayland, const std::string& name = {},
                 const std::vector<std::string>& arguments = {})
        : NativeWindow(platform == Platform::wayland
                           ? nativeEnvironment(compositor.waylandDisplay())
                           : ChildProcess::EnvironmentChanges{{"QT_QPA_PLATFORM", "xcb"},
                                                              {"WAYLAND_DISPLAY", std::nullopt},
                                                              {"DISPLAY", compositor.xwaylandDisplay()}},
                       folder, appID, name, arguments) {}
    /// A native window on the compositor whose socket is `waylandDisplay` (another desktop's).
    NativeWindow(const std::string& waylandDisplay, const std::filesystem::path& folder,
                 const std::string& appID, const std::string& name = {})
        : NativeWindow(nativeEnvironment(waylandDisplay), folder, appID, name) {}
    ~NativeWindow() { close(); }

    /// Closes the window: its program ends (what it received stays readable).
    void close() {
        if (!process_->isRunning()) {
            return;
        }
        process_->sendSignal(SIGTERM);
        if (!process_->waitFor(5s)) {
            process_->sendSignal(SIGKILL);
            process_->wait();
        }
    }

    std::string text() const { return testing::readFile(report_); }
    std::vector<std::string> keys() const {
        std::vector<std::string> keys;
        for (const std::string& line : testing::splitLines(testing::readFile(report_.string() + ".keys"))) {
            keys.push_back(line.starts_with("key ") ? line.substr(4) : line);
        }
        return keys;
    }
    bool waitForText(const std::string& expected, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return text() == expected; }, limit);
    }

private:
    static ChildProcess::EnvironmentChanges nativeEnvironment(const std::string& waylandDisplay) {
        return {
            {"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", waylandDisplay}, {"DISPLAY", std::nullopt}};
    }

    NativeWindow(const ChildProcess::EnvironmentChanges& environment, const std::filesystem::path& folder,
                 const std::string& appID, const std::string& name,
                 const std::vector<std::string>& arguments = {})
        : report_(folder / ("native-" + (name.empty() ? appID : name) + ".txt")) {
        std::vector<std::string> argv{testWindowProgram(),
                                      "--class",
                                      appID,
                                      "--title",
                                      "Native " + appID + (name.empty() ? "" : " " + name),
                                      "--report",
                                      report_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_ = std::make_unique<ChildProcess>(argv, environment);
        if (!process_->waitForFile(report_.string() + ".window", 20s)) {
            throw std::runtime_error("the native test window did not start: " + process_->stderrSoFar());
        }
    }

    std::filesystem::path report_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace sorvane::test
