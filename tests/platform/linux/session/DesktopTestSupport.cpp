/*
 * Runs the tray application as a child process and watches it from outside, by polling the files
 * that it and the test windows write. TrayHarness prepares the folders and builds one environment,
 * which start() and run() both use, so a command line call meets the running instance in the same
 * folders. SpeechPlayback feeds the sink while the application records, and the pasted answer
 * shows up in a TestWindow's report file. Extra environment values must be set before start(),
 * since a running child keeps the ones it was given. The generated speech and the silent tone are
 * shared by the whole test process.
 */
#include "DesktopTestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#ifndef SORVANE_TEST_WINDOW
#error "SORVANE_TEST_WINDOW must name the sorvane-test-window executable"
#endif

namespace sorvane::test {

namespace {

using testing::readFile;
using testing::splitLines;
using testing::writeFile;

// Strips only the end of the string. A file holding just a newline thus counts as empty, and
// window ids can be compared as plain strings.
std::string trimmedLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::string xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = runProcess(argv);
    if (result.exitCode != 0) {
        throw std::runtime_error("xdotool failed: " + result.err);
    }
    return trimmedLine(result.out);
}

std::string activeWindowID() {
    // A failing call gives an empty id instead of throwing as xdotool() does, so polling simply
    // goes on while no window is active.
    const ProcessResult result = runProcess({"xdotool", "getactivewindow"});
    return result.exitCode == 0 ? trimmedLine(result.out) : std::string();
}

/// The speech every dictation plays, made once per test process.
const std::filesystem::path& speechFile() {
    // The folder must be declared before the file: its path is used while the file is being made.
    // If espeak-ng fails, the exception leaves `file` uninitialised and the next call tries again.
    static TemporaryFolder folder;
    static const std::filesystem::path file = [] {
        const std::filesystem::path wav = folder.path() / "speech-ja.wav";
        const ProcessResult result = runProcess(
            {"espeak-ng", "-v", "ja", "-s", "150", "-w", wav.string(), "えーと、今日はいい天気ですね。"});
        if (result.exitCode != 0) {
            throw std::runtime_error("espeak-ng failed: " + result.err);
        }
        return wav;
    }();
    return file;
}

/// Keeps the null sink punctual for the whole test process (see TonePlayer).
void keepSinkPunctual() {
    // Being a local static, the player starts with the first harness and lasts until the process
    // exits; later calls do nothing.
    static TonePlayer silence(1000.0);
}

/// The test session's sound server, found through the runtime folder that the application's own
/// environment replaces.
std::string soundServerAddress() {
    // An empty PULSE_SERVER counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 the fallback is
    // unix:/run/user/1000/pulse/native.
    if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') {
        return server;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::string("unix:") + (runtime != nullptr ? runtime : "/tmp") + "/pulse/native";
}

} // namespace

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it is checked at least once even with a
    // limit of zero, and once more after the last sleep. A slow `done()` is not interrupted and
    // can overrun the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(25ms);
    }
    return true;
}

// ---- TestWindow ------------------------------------------------------------------------------

TestWindow::TestWindow(const std::filesystem::path& folder, const std::string& windowClass,
                       const std::string& name, const std::vector<std::string>& arguments)
    : windowClass_(windowClass),
      report_(folder / ("window-" + (name.empty() ? windowClass : name) + ".txt")) {
    std::vector<std::string> argv{SORVANE_TEST_WINDOW,   "--class",  windowClass,     "--title",
                                  "Test " + windowClass, "--report", report_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<ChildProcess>(argv);
    // The window writes its id once it is active and has the keyboard focus.
    const std::filesystem::path idFile = report_.string() + ".window";
    // Waits for content, not for existence: the id file can be there before the id has been
    // written into it.
    if (!waitUntil([&] { return !trimmedLine(readFile(idFile)).empty(); }, 15s)) {
        throw std::runtime_error("the test window did not start: " + process_->stderrSoFar());
    }
    // Base 0 accepts hexadecimal or decimal, and the result is decimal: 0x1a00003 becomes
    // "27262979". isActive() compares text with xdotool's output, so without this a hexadecimal id
    // would never match.
    windowID_ = std::to_string(std::stoull(trimmedLine(readFile(idFile)), nullptr, 0));
}

TestWindow::~TestWindow() {
    close();
}

void TestWindow::close() {
    if (!process_->isRunning()) {
        return;
    }
    // Asks politely first, and kills only after 5 seconds; the last wait() collects the killed
    // child. A second close() returns early because the process no longer runs.
    process_->sendSignal(SIGTERM);
    if (!process_->waitFor(5s)) {
        process_->sendSignal(SIGKILL);
        process_->wait();
    }
}

std::string TestWindow::text() const {
    return readFile(report_);
}

std::vector<std::string> TestWindow::keys() const {
    std::vector<std::string> keys;
    for (std::string line : splitLines(readFile(report_.string() + ".keys"))) {
        // "key Ctrl+V" becomes "Ctrl+V"; a line without the prefix is kept whole.
        keys.push_back(line.starts_with("key ") ? line.substr(4) : line);
    }
    return keys;
}

bool TestWindow::waitForText(const std::string& expected, std::chrono::milliseconds limit) const {
    // The whole text must match, so a doubled paste fails here if it arrives before the first
    // match is seen. On a timeout the text, keys and focus go to stderr, to tell a lost key from a
    // lost focus.
    if (waitUntil([&] { return text() == expected; }, limit)) {
        return true;
    }
    std::string keyList;
    for (const std::string& key : keys()) {
        keyList += " [" + key + "]";
    }
    std::fprintf(stderr, "window %s: text \"%s\", keys%s, active %s\n", windowClass_.c_str(), text().c_str(),
                 keyList.c_str(), isActive() ? "yes" : "no");
    return false;
}

void TestWindow::activate() {
    const auto active = [&] { return isActive(); };
    // The exit code of xdotool is ignored because isActive() decides. Each of up to three attempts
    // gets 2 more seconds for the window manager to report the change.
    for (int attempt = 0; attempt < 3 && !active(); ++attempt) {
        runProcess({"xdotool", "windowactivate", "--sync", windowID_});
        waitUntil(active, 2s);
    }
    if (!active()) {
        throw std::runtime_error("the test window " + windowClass_ + " could not be activated");
    }
}

bool TestWindow::isActive() const {
    return activeWindowID() == windowID_;
}

// ---- TrayHarness -----------------------------------------------------------------------------

TrayHarness::TrayHarness() {
    keepSinkPunctual();
    for (const char* folder : {"home", "data", "config", "run", "tmp"}) {
        // These are the folders environment() hands to the application. The runtime folder is then
        // limited to its owner, as the XDG base directory rules demand.
        std::filesystem::create_directories(root() / folder);
    }
    ::chmod((root() / "run").c_str(), 0700);
    writeFile(root() / "data" / "Sorvane" / "secrets.env", std::string("GROQ_API_KEY=") + canaryKey + "\n");
    ::chmod((root() / "data" / "Sorvane" / "secrets.env").c_str(), 0600);
    // The default answer still has its filler word, so a test that expects cleanedTranscript also
    // proves that the application removed it.
    groq_.setDefaultResponse(testing::ScriptedResponse::transcription(spokenTranscript));
}

TrayHarness::~TrayHarness() {
    // Runs before the members are destroyed, so the application has ended before its server and
    // folders go away.
    if (tray_ && tray_->isRunning()) {
        stop();
    }
}

std::filesystem::path TrayHarness::temporaryFolder() const {
    return root() / "tmp";
}

std::filesystem::path TrayHarness::logFile() const {
    return root() / "data" / "Sorvane" / "debug.log";
}

ChildProcess::EnvironmentChanges TrayHarness::environment() const {
    ChildProcess::EnvironmentChanges changes{
        {"HOME", (root() / "home").string()},
        {"XDG_DATA_HOME", (root() / "data").string()},
        {"XDG_CONFIG_HOME", (root() / "config").string()},
        {"XDG_RUNTIME_DIR", (root() / "run").string()},
        {"TMPDIR", temporaryFolder().string()},
        {"SORVANE_GROQ_BASE_URL", groq_.baseURL()},
        {"PULSE_SERVER", soundServerAddress()},
    };
    for (const auto& change : extra_) {
        // Removing the old entry first keeps each name once in the list, and the later value wins.
        // A new name, such as GSETTINGS_BACKEND, is just appended.
        std::erase_if(changes, [&](const auto& existing) { return existing.first == change.first; });
        changes.push_back(change);
    }
    return changes;
}

bool TrayHarness::start(const std::vector<std::string>& launcher) {
    std::vector<std::string> argv = launcher;
    argv.emplace_back(SORVANE_BINARY);
    tray_ = std::make_unique<ChildProcess>(argv, environment());
    // An early exit also ends the wait, so a crash is not waited out for 20 seconds. That is why
    // isRunning() is asked again afterwards: it turns such an exit into false.
    return waitUntil(
               [&] {
                   return !tray_->isRunning() || countInLog("accessibility already trusted") > 0 ||
                          countInLog("accessibility not trusted") > 0 ||
                          countInLog("accessibility pending") > 0;
               },
               20s) &&
           tray_->isRunning();
}

std::optional<ProcessResult> TrayHarness::stop() {
    // Nullopt also means that nothing was ever started. After a stop `tray_` stays set, so
    // process() is not null and callers have to ask isRunning().
    if (!tray_) {
        return std::nullopt;
    }
    tray_->sendSignal(SIGTERM);
    std::optional<ProcessResult> result = tray_->waitFor(15s);
    if (!result) {
        tray_->sendSignal(SIGKILL);
        tray_->wait();
        return std::nullopt;
    }
    return result;
}

ProcessResult TrayHarness::run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{SORVANE_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, environment());
}

std::unique_ptr<TestWindow> TrayHarness::openWindow(const std::string& windowClass, const std::string& name,
                                                    const std::vector<std::string>& arguments) {
    return std::make_unique<TestWindow>(root(), windowClass, name, arguments);
}

std::string TrayHarness::log() const {
    return readFile(logFile());
}

std::size_t TrayHarness::countInLog(std::string_view fragment) const {
    const std::string all = log();
    std::size_t count = 0;
    // Continues behind each match, so overlapping matches count once: "aa" is found twice in
    // "aaaa". The fragment must not be empty, or the search would never advance.
    for (std::size_t at = all.find(fragment); at != std::string::npos;
         at = all.find(fragment, at + fragment.size())) {
        ++count;
    }
    return count;
}

bool TrayHarness::waitForLog(std::string_view fragment, std::chrono::milliseconds limit,
                             std::size_t occurrences) const {
    // Counts from the start of the log, not from the call. For a second dictation pass 2, since 1
    // is already met by the first one's line.
    return waitUntil([&] { return countInLog(fragment) >= occurrences; }, limit);
}

std::vector<std::string> TrayHarness::recordingFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temporaryFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("Sorvane-") && name.ends_with(".m4a")) {
            names.push_back(name);
        }
    }
    return names;
}

// ---- SpeechPlayback --------------------------------------------------------------------------

SpeechPlayback::SpeechPlayback() {
    // The speech file is made before the player starts, so the first playback also waits for
    // espeak-ng. The constructor does not wait for the sound to end.
    player_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"paplay", "--device=sorvane_test_sink", speechFile().string()});
}

SpeechPlayback::~SpeechPlayback() {
    finish();
}

void SpeechPlayback::finish() {
    if (player_) {
        player_->wait();
        // Dropping the player makes a second finish(), or the destructor after it, do nothing.
        player_.reset();
    }
}

// ---- keys ------------------------------------------------------------------------------------

namespace keys {

void tap(const std::string& name) {
    xdotool({"key", name});
}

void down(const std::string& name) {
    // The key stays pressed on the display until up() is called with the same name.
    xdotool({"keydown", name});
}

void up(const std::string& name) {
    xdotool({"keyup", name});
}

namespace {

xcb_connection_t* connectToDisplay() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when it fails, so the error must be asked for, and the
    // failed connection still has to be released.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        throw std::runtime_error("no X display");
    }
    return connection;
}

/// A round trip: the server has handled every request sent before it.
void sync(xcb_connection_t* connection) {
    // Waiting for a reply also flushes the requests xcb has buffered. The reply belongs to the
    // caller, hence the free.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

} // namespace

void tapKeycodes(const std::vector<int>& keycodes) {
    xcb_connection_t* connection = connectToDisplay();
    for (const int keycode : keycodes) {
        xcb_test_fake_input(connection, XCB_KEY_PRESS, static_cast<std::uint8_t>(keycode), XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
    }
    // For {37, 50, 65} the releases go 65, 50, 37, so the modifiers are still down when the last
    // key is pressed and released.
    for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) {
        xcb_test_fake_input(connection, XCB_KEY_RELEASE, static_cast<std::uint8_t>(*it), XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
    }
    // Without this, events still in xcb's buffer could be lost when the connection closes.
    sync(connection);
    xcb_disconnect(connection);
}

void tapKeycode(int keycode, std::chrono::milliseconds held) {
    xcb_connection_t* connection = connectToDisplay();
    const auto code = static_cast<std::uint8_t>(keycode);
    xcb_test_fake_input(connection, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // The press must reach the server before the sleep. Left in the buffer, it would go out
    // together with the release, and the key would not be held for `held`.
    sync(connection);
    std::this_thread::sleep_for(held);
    xcb_test_fake_input(connection, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync(connection);
    xcb_disconnect(connection);
}

} // namespace keys

std::string testWindowProgram() {
    // Through these functions the inline classes in the header get the program paths without
    // needing the macros where the header is included.
    return SORVANE_TEST_WINDOW;
}

std::string testCompositorProgram() {
    return SORVANE_TEST_COMPOSITOR;
}

std::string testInputMethodProgram() {
    return SORVANE_TEST_INPUT_METHOD;
}

} // namespace sorvane::test
