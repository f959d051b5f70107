#include "X11TestSupport.h"

#include "support/ChildProcess.h"

#include <cstdlib>
#include <stdexcept>

#include <xcb/xtest.h>

namespace sorvane::testing {

XKeyboardDriver::XKeyboardDriver() : connection_(std::make_unique<X11Connection>()) {}

xcb_keycode_t XKeyboardDriver::keycode(xcb_keysym_t keysym) {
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
    for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) {
        release(*it);
    }
}

std::vector<xcb_keycode_t> XKeyboardDriver::keysDown() {
    auto* reply = xcb_query_keymap_reply(connection_->get(), xcb_query_keymap(connection_->get()), nullptr);
    std::vector<xcb_keycode_t> down;
    if (reply != nullptr) {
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
    std::free(xcb_get_input_focus_reply(connection_->get(), xcb_get_input_focus(connection_->get()), nullptr));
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
    try {
        setKeyboardLayout({"-layout", "us", "-variant", ""});
    } catch (...) {
    }
}

} // namespace sorvane::testing
