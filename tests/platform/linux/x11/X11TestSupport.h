#pragma once

// Helpers of the X11 tests: a keyboard that types through XTEST on a connection of its own (as
// the user's keyboard would, from the server's point of view) and layout switching.

#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Keymap.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace sorvane::testing {

/// Presses and releases keys through XTEST on its own connection.
class XKeyboardDriver {
public:
    XKeyboardDriver();

    /// The key that types `keysym` in the current layout (throws when there is none).
    xcb_keycode_t keycode(xcb_keysym_t keysym);
    void press(xcb_keycode_t keycode);
    void release(xcb_keycode_t keycode);
    /// Presses the keys in order and releases them in reverse order.
    void chord(const std::vector<xcb_keycode_t>& keycodes);
    /// The keys the server has down now.
    std::vector<xcb_keycode_t> keysDown();
    /// Waits until the server has handled everything sent so far.
    void sync();
    X11Connection& connection() { return *connection_; }

private:
    std::unique_ptr<X11Connection> connection_;
};

/// Runs setxkbmap with the arguments; throws when it fails.
void setKeyboardLayout(const std::vector<std::string>& arguments);

/// Puts the layout back to plain "us" when it goes out of scope.
class LayoutGuard {
public:
    LayoutGuard() = default;
    ~LayoutGuard();
    LayoutGuard(const LayoutGuard&) = delete;
    LayoutGuard& operator=(const LayoutGuard&) = delete;
};

} // namespace sorvane::testing

namespace sorvane::testing {

/// A running sorvane-test-window; killed on destruction.
class TestWindowProcess {
public:
    /// Starts the window and waits until it is shown and active.
    TestWindowProcess(X11Connection& connection, const std::string& windowClass, const std::string& title,
                      const std::filesystem::path& report,
                      const std::optional<std::string>& clipboard = std::nullopt);
    ~TestWindowProcess();
    TestWindowProcess(const TestWindowProcess&) = delete;
    TestWindowProcess& operator=(const TestWindowProcess&) = delete;

    xcb_window_t window() const { return window_; }
    /// The window's whole text as last written.
    std::string text() const;
    /// The key lines it logged.
    std::vector<std::string> keys() const;
    /// Waits until the text equals `expected`; true when it did within the limit.
    bool waitForText(const std::string& expected) const;

private:
    std::filesystem::path report_;
    int pid_ = -1;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

/// An X server of the test's own (Xvfb on a free display), which the test can take away.
class PrivateXServer {
public:
    /// `arguments` are passed to Xvfb ("-extension", "XTEST").
    explicit PrivateXServer(const std::vector<std::string>& arguments = {});
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    /// Ends the server at once.
    void kill();
    /// A connection to it; null when it did not start.
    std::shared_ptr<X11Connection> connection() const { return connection_; }

private:
    int pid_ = -1;
    std::shared_ptr<X11Connection> connection_;
};

/// Waits until _NET_ACTIVE_WINDOW names `window`.
bool waitUntilActive(X11Connection& connection, xcb_window_t window);

} // namespace sorvane::testing
