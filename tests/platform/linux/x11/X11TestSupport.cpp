/*
 * Provides what the X11 tests need around the code they check: simulated key presses, layout
 * switching, a window that records its input, and a private X server. Each simulated press or
 * release ends in a round trip, so other connections see its effect once the call returns. The
 * test window reports through files: its text under the report path itself, its id under ".window"
 * and its keys under ".keys", which the helpers read again at each call. Objects that start a
 * process own it, and their destructors end and reap it.
 */
#include "X11TestSupport.h"

#include "support/ChildProcess.h"

#include <cstdlib>
#include <stdexcept>
#include <xcb/xtest.h>

namespace sorvane::testing {

XKeyboardDriver::XKeyboardDriver() : connection_(std::make_unique<X11Connection>()) {}

xcb_keycode_t XKeyboardDriver::keycode(xcb_keysym_t keysym) {
    // Looked up in a freshly loaded keymap, so the answer follows a layout switch made since the
    // last call.
    const auto key = X11Keymap::load(*connection_).keycodeForShortcut(keysym);
    if (!key) {
        throw std::runtime_error("no key types keysym " + std::to_string(keysym));
    }
    return *key;
}

void XKeyboardDriver::press(xcb_keycode_t keycode) {
    xcb_test_fake_input(connection_->get(), XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

void XKeyboardDriver::release(xcb_keycode_t keycode) {
    xcb_test_fake_input(connection_->get(), XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

void XKeyboardDriver::chord(const std::vector<xcb_keycode_t>& keycodes) {
    for (xcb_keycode_t key : keycodes) {
        press(key);
    }
    // Reverse order keeps the modifiers down around the key: {Ctrl, V} gives Ctrl down, V down, V
    // up, Ctrl up.
    for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) {
        release(*it);
    }
}

std::vector<xcb_keycode_t> XKeyboardDriver::keysDown() {
    auto* reply = xcb_query_keymap_reply(connection_->get(), xcb_query_keymap(connection_->get()), nullptr);
    std::vector<xcb_keycode_t> down;
    // Without a reply the list stays empty, which looks the same as no key being down.
    if (reply != nullptr) {
        // X keycodes start at 8. The reply is a bitmap with one bit a key: key 50 is bit 2 of byte
        // 6.
        for (int key = 8; key < 256; ++key) {
            if ((reply->keys[key / 8] & (1 << (key % 8))) != 0) {
                down.push_back(static_cast<xcb_keycode_t>(key));
            }
        }
        std::free(reply);
    }
    return down;
}

void XKeyboardDriver::sync() {
    // The focus itself is of no interest. The server handles a connection's requests in order, so
    // its reply proves that the earlier ones are done.
    std::free(
        xcb_get_input_focus_reply(connection_->get(), xcb_get_input_focus(connection_->get()), nullptr));
}

void setKeyboardLayout(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/setxkbmap"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = runProcess(argv);
    if (result.exitCode != 0) {
        throw std::runtime_error("setxkbmap failed: " + result.err);
    }
}

LayoutGuard::~LayoutGuard() {
    // An exception leaving a destructor would end the whole test program, so a failed switch is
    // dropped here.
    try {
        setKeyboardLayout({"-layout", "us", "-variant", ""});
    } catch (...) {
    }
}

} // namespace sorvane::testing

#include "platform/linux/x11/X11WindowProperties.h"

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sorvane::testing {

namespace {
using namespace std::chrono_literals;

// The condition is tested before the clock, so one that already holds returns without sleeping,
// and one that comes true during the last sleep still counts.
template <class Predicate> bool waitFor(Predicate done, std::chrono::milliseconds limit = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
} // namespace

bool waitUntilActive(X11Connection& connection, xcb_window_t window) {
    // Gives up with false after waitFor's default limit of 8 s.
    return waitFor([&] { return activeWindow(connection) == window; });
}

TestWindowProcess::TestWindowProcess(X11Connection& connection, const std::string& windowClass,
                                     const std::string& title, const std::filesystem::path& report,
                                     const std::optional<std::string>& clipboard)
    : report_(report) {
    std::vector<std::string> args{SORVANE_TEST_WINDOW, "--class",      windowClass, "--title", title,
                                  "--report",          report.string()};
    if (clipboard) {
        args.insert(args.end(), {"--clipboard", *clipboard});
    }
    // These pointers lead into the strings of args, which must not change until the process is
    // started. The null at the end marks the end of the list.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start the test window");
    }
    pid_ = pid;
    const std::filesystem::path windowFile = report.string() + ".window";
    // Both failures are collected here, so that one place below stops and reaps the child before
    // throwing.
    const char* problem = nullptr;
    if (!waitFor([&] { return !readFile(windowFile).empty(); })) {
        problem = "the test window did not come up";
    } else {
        window_ = static_cast<xcb_window_t>(std::stoul(readFile(windowFile)));
        if (!waitUntilActive(connection, window_)) {
            problem = "the test window did not become active";
        }
    }
    if (problem != nullptr) {
        kill(pid_, SIGTERM); // the destructor does not run for a constructor that throws
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error(problem);
    }
}

TestWindowProcess::~TestWindowProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string TestWindowProcess::text() const {
    return readFile(report_);
}

std::vector<std::string> TestWindowProcess::keys() const {
    return splitLines(readFile(report_.string() + ".keys"));
}

bool TestWindowProcess::waitForText(const std::string& expected) const {
    // On a timeout the window simply holds other text; callers print text() to show what arrived.
    return waitFor([&] { return text() == expected; }, 5s);
}

PrivateXServer::PrivateXServer(const std::vector<std::string>& arguments) {
    // Xvfb picks a free display number and writes it to the pipe (-displayfd).
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    // The 3 is the descriptor Xvfb writes to, and has to match the dup2() in the child below.
    std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 3);
        execv(argv[0], argv.data());
        // Reached only when execv() failed. _exit() skips the exit handlers and buffered output
        // copied from the test program.
        _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch = 0;
    // Blocks until Xvfb has written its number: "5\n" gives "5", and so display ":5". If the child
    // ends first, the read returns 0, because the parent's write end is already closed; number
    // stays empty and connection_ null.
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') {
        number.push_back(ch);
    }
    ::close(fds[0]);
    if (!number.empty()) {
        connection_ = std::make_shared<X11Connection>(":" + number);
    }
}

PrivateXServer::~PrivateXServer() {
    kill();
}

void PrivateXServer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Makes a second call do nothing, such as the destructor's after a test has ended the
        // server itself. The old id may by then belong to another process.
        pid_ = -1;
    }
}

} // namespace sorvane::testing
