// The transcript popup under the window managers of the desktops it meets, each on an X display
// of its own (Xvfb): xfwm4 (Xfce) with its compositor on and off, and openbox. The popup is shown
// by sorvane-popup-probe, as the application shows it, while a test window has the focus; the
// popup must be on the screen (viewable) before its 3 s are over, and the focus must stay where it
// was, for the window manager (_NET_ACTIVE_WINDOW) and for the X server (the input focus).

#include "X11TestSupport.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11WindowProperties.h"
#include "support/ChildProcess.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Runs one scenario once per window manager: start a private X server, start the manager on it,
// give a test window the focus, then let the probe show the popup while the test polls the
// display. Two sources are combined: the probe's report file, which supplies the popup's window id
// and the end of the run, and the test's own X connection, which supplies the focus and the
// popup's map state. The order matters, since each stage waits until the one before it can be seen
// on the server.
extern char** environ;

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::PrivateXServer;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::TestWindowProcess;

struct FreeDeleter {
    // xcb allocates replies with malloc and leaves them to the caller, so they need free rather
    // than delete.
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Tests the predicate before the clock, so it runs at least once even with a limit of zero.
// Returns false only when the deadline passes with the predicate still unmet.
template <class Predicate> bool waitFor(Predicate done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

/// A program started with the test's environment; ended with SIGTERM on destruction.
class Program {
public:
    // The argv pointers point into the strings of `args`, which is taken by value and so outlives
    // the spawn call. The list must end with a null pointer.
    explicit Program(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~Program() {
        // The test for a positive pid matters: kill with -1 would signal every process the user
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Reaps the child, so it has ended before the objects declared ahead of it, such as
            // the X server, are torn down.
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::optional<xcb_window_t> windowProperty(X11Connection& x, xcb_window_t window, const char* name) {
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        x.get(), xcb_get_property(x.get(), 0, window, x.atom(name), XCB_ATOM_WINDOW, 0, 1), nullptr));
    // A property that is not set comes back as a reply with format 0, so a non-null reply alone is
    // not enough. One 32-bit item takes 4 bytes.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return std::nullopt;
    }
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

/// Whether an EWMH window manager runs: the root names its check window, which names itself.
bool windowManagerRuns(X11Connection& x) {
    const std::optional<xcb_window_t> check = windowProperty(x, x.rootWindow(), "_NET_SUPPORTING_WM_CHECK");
    // The second lookup rejects an id left on the root by a manager that has gone: its check
    // window no longer answers with its own id.
    return check && windowProperty(x, *check, "_NET_SUPPORTING_WM_CHECK") == check;
}

// A compositor announces itself by owning this selection; the trailing 0 is the screen number,
// matching the single screen the server is started with.
bool compositingManagerRuns(X11Connection& x) {
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        x.get(), xcb_get_selection_owner(x.get(), x.atom("_NET_WM_CM_S0")), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

bool viewable(X11Connection& x, xcb_window_t window) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

xcb_window_t inputFocus(X11Connection& x) {
    const Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
    return focus ? focus->focus : xcb_window_t{XCB_WINDOW_NONE};
}

/// The value of the report line that starts with `key` and a space, or empty.
std::string reported(const std::filesystem::path& report, const std::string& key) {
    for (const std::string& line : sorvane::testing::splitLines(sorvane::testing::readFile(report))) {
        // The added space makes the key match as a whole word, and position 0 pins it to the line
        // start: "viewable" finds "viewable 120" but not "never viewable".
        if (line.rfind(key + " ", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

bool reportedLine(const std::filesystem::path& report, const std::string& expected) {
    for (const std::string& line : sorvane::testing::splitLines(sorvane::testing::readFile(report))) {
        if (line == expected) {
            return true;
        }
    }
    return false;
}

struct WindowManager {
    const char* name;
    std::vector<std::string> command;
    bool compositing;
};

class PopupWindowManagersTest : public ::testing::TestWithParam<WindowManager> {};

TEST_P(PopupWindowManagersTest, ThePopupShowsAndTheFocusStaysInTheUsersWindow) {
    const WindowManager& manager = GetParam();
    PrivateXServer server({"-screen", "0", "1280x800x24"});
    const std::shared_ptr<X11Connection> x = server.connection();
    ASSERT_TRUE(x) << "Xvfb did not start";
    const std::string savedDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", x->displayName().c_str(), 1);
    // A destructor puts the variable back even when an ASSERT leaves the test early.
    struct RestoreDisplay {
        std::string value;
        ~RestoreDisplay() { ::setenv("DISPLAY", value.c_str(), 1); }
    } restore{savedDisplay};

    // Started after DISPLAY is set, because the child takes its display from the environment.
    // Declared after the server, so it is ended first.
    Program windowManager(manager.command);
    ASSERT_TRUE(windowManager.started()) << manager.name;
    ASSERT_TRUE(waitFor([&] { return windowManagerRuns(*x); })) << manager.name << " did not come up";
    if (manager.compositing) {
        ASSERT_TRUE(waitFor([&] { return compositingManagerRuns(*x); })) << "no compositor under Xvfb";
    } else {
        EXPECT_FALSE(compositingManagerRuns(*x));
    }

    TemporaryFolder folder;
    TestWindowProcess target(*x, "SorvanePopupTarget", "user's window", folder.path() / "target");
    // Focus values 0 (none) and 1 (pointer root) are not windows; waiting for a real one gives
    // `focusBefore` something meaningful to compare with.
    ASSERT_TRUE(waitFor([&] { return inputFocus(*x) != XCB_WINDOW_NONE && inputFocus(*x) != 1; }));
    const xcb_window_t focusBefore = inputFocus(*x);

    const std::filesystem::path report = folder.path() / "probe";
    sorvane::testing::ProcessResult probe;
    // Runs on a thread of its own so that this one can watch the display while the popup is up.
    std::thread probeThread([&] {
        sorvane::testing::ProcessOptions options;
        options.limit = 30s;
        probe = sorvane::testing::runProcess(
            {SORVANE_POPUP_PROBE, "--seconds", "3", "--report", report.string()}, options);
    });
    bool shown = false;
    xcb_window_t popup = XCB_WINDOW_NONE;
    std::vector<std::string> focusChanges;
    const auto finished = [&] {
        return reportedLine(report, "dismissed") || reportedLine(report, "never viewable");
    };
    waitFor(
        [&] {
            if (popup == XCB_WINDOW_NONE && !reported(report, "window").empty()) {
                popup = static_cast<xcb_window_t>(std::stoul(reported(report, "window")));
            }
            // Latched, because the popup is gone again by the time the results are checked.
            if (popup != XCB_WINDOW_NONE && viewable(*x, popup)) {
                shown = true;
            }
            // Sampled on every poll, so a focus that is taken and handed back is noticed if a poll
            // falls in between. No active window counts as a change too and is logged as 0.
            if (activeWindow(*x) != target.window()) {
                focusChanges.push_back("_NET_ACTIVE_WINDOW " + std::to_string(activeWindow(*x).value_or(0)));
            }
            if (inputFocus(*x) != focusBefore) {
                focusChanges.push_back("input focus " + std::to_string(inputFocus(*x)));
            }
            return finished();
        },
        20s);
    // `probe` is written by the thread, so it may be read only after the join.
    probeThread.join();

    EXPECT_EQ(probe.exitCode, 0) << manager.name << ": " << probe.out << probe.err;
    EXPECT_TRUE(shown) << manager.name << ": the popup was never viewable";
    EXPECT_FALSE(reported(report, "viewable").empty())
        << manager.name << ": not on the screen within its 3 s";
    // The streamed message is evaluated only on failure, when the list has at least one entry for
    // front().
    EXPECT_TRUE(focusChanges.empty()) << manager.name << ": " << focusChanges.front();
    EXPECT_EQ(activeWindow(*x), target.window()) << manager.name;
    EXPECT_EQ(inputFocus(*x), focusBefore) << manager.name;
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, PopupWindowManagersTest,
    ::testing::Values(WindowManager{"xfwm4 with its compositor", {"xfwm4", "--compositor=on"}, true},
                      WindowManager{"xfwm4 without a compositor", {"xfwm4", "--compositor=off"}, false},
                      WindowManager{"openbox", {"openbox"}, false}),
    [](const ::testing::TestParamInfo<WindowManager>& parameter) {
        std::string name;
        for (const char c : std::string(parameter.param.name)) {
            // Test names may hold only letters, digits and underscores: "xfwm4 with its
            // compositor" becomes "xfwm4_with_its_compositor". The cast keeps negative char values
            // away from isalnum, where they are undefined.
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

} // namespace
} // namespace sorvane
