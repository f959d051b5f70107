#include "X11KeyboardClient.h"

#include "X11Connection.h"
#include "X11Error.h"
#include "X11Keymap.h"
#include "X11WindowProperties.h"
#include "app/DebugLog.h"

#include <X11/keysym.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <xcb/xtest.h>

namespace sorvane {

namespace {

void requireUsable(X11Connection& connection) {
    if (connection.isBroken()) {
        throw X11Error(X11Error::Kind::connectionBroken, "the connection to the X server is lost");
    }
    if (!connection.hasXTest()) {
        throw X11Error(X11Error::Kind::missingExtension,
                       "the X server has no XTEST extension: synthetic keys cannot be sent");
    }
}

std::vector<xcb_keysym_t> chordModifiers(PasteShortcut shortcut) {
    switch (shortcut) {
    case PasteShortcut::controlV:
        return {XK_Control_L};
    case PasteShortcut::controlShiftV:
        return {XK_Control_L, XK_Shift_L};
    case PasteShortcut::controlAltV:
        return {XK_Control_L, XK_Alt_L};
    case PasteShortcut::shiftInsert:
    case PasteShortcut::none:
        return {XK_Shift_L};
    }
    return {XK_Control_L};
}

} // namespace

X11KeyboardClient::X11KeyboardClient(std::shared_ptr<X11Connection> connection, Options options)
    : connection_(std::move(connection)), options_(std::move(options)) {}

std::optional<std::string> X11KeyboardClient::activeWindowClass() {
    const auto window = activeWindow(*connection_);
    if (!window) {
        return std::nullopt;
    }
    return windowClass(*connection_, *window).className;
}

PasteShortcut X11KeyboardClient::pasteShortcutForActiveWindow() {
    return activeChord().shortcut;
}

PasteChord pasteChordForWindow(X11Connection& connection, std::optional<xcb_window_t> window,
                               const std::vector<std::string>& terminalClasses) {
    PasteChord chord;
    if (!window) {
        return chord;
    }
    chord.windowClass = windowClass(connection, *window).className;
    chord.shortcut = pasteShortcutForWindowClass(chord.windowClass, terminalClasses);
    chord.terminal = isTerminalWindowClass(chord.windowClass, terminalClasses);
    if (chord.shortcut == PasteShortcut::controlV) {
        // A terminal started with a class of its own, or one the list does not know: Ctrl+V
        // would type a literal ^V (quoting the next key) into its shell.
        const std::optional<std::uint32_t> pid = windowProcessID(connection, *window);
        if (pid && processHoldsPseudoTerminal(*pid)) {
            chord.shortcut = PasteShortcut::shiftInsert;
            chord.reason = "pseudo-terminal";
            chord.terminal = true;
        }
    }
    return chord;
}

PasteChord X11KeyboardClient::activeChord() {
    if (options_.chordForActiveWindow) {
        return options_.chordForActiveWindow();
    }
    return pasteChordForWindow(*connection_, activeWindow(*connection_), options_.terminalWindowClasses);
}

void X11KeyboardClient::sendPaste() {
    requireUsable(*connection_);
    PasteChord chord = activeChord();
    if (nextShortcut_) {
        chord.shortcut = *std::exchange(nextShortcut_, std::nullopt);
        chord.reason = "retry";
    }
    DebugLog::write(
        "paste shortcut=" + std::string(describe(chord.shortcut)) +
        " windowClass=" + chord.windowClass.value_or("nil") +
        (std::string_view(chord.reason) == "class" ? "" : std::string(" reason=") + chord.reason));
    if (chord.shortcut == PasteShortcut::none) {
        return; // no key pastes there (the popup's button in gvim): the text waits on the clipboard
    }
    if (options_.beforeChord) {
        options_.beforeChord(chord.shortcut);
    }
    lastShortcut_ = chord.shortcut;
    sendChord(chordModifiers(chord.shortcut),
              chord.shortcut == PasteShortcut::shiftInsert ? XK_Insert : XK_v);
}

std::optional<bool> X11KeyboardClient::targetIsTerminal() {
    return activeChord().terminal;
}

bool X11KeyboardClient::canPaste() {
    const PasteChord chord = activeChord();
    if (chord.shortcut != PasteShortcut::none) {
        return true;
    }
    DebugLog::write("paste shortcut=none windowClass=" + chord.windowClass.value_or("nil"));
    return false;
}

bool X11KeyboardClient::switchToNextPasteChord() {
    if (!lastShortcut_ || *lastShortcut_ == PasteShortcut::shiftInsert) {
        return false;
    }
    nextShortcut_ = PasteShortcut::shiftInsert;
    return true;
}

void X11KeyboardClient::sendEnter() {
    requireUsable(*connection_);
    sendChord({}, XK_Return);
}

X11KeyboardClient::HeldKeys X11KeyboardClient::heldKeys(const X11Keymap& keymap) {
    xcb_connection_t* c = connection_->get();
    auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    if (reply == nullptr) {
        throw X11Error(X11Error::Kind::connectionBroken, "the X server did not report the keyboard state");
    }
    HeldKeys held;
    const auto& modifiers = keymap.modifierKeys();
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        if ((reply->keys[keycode / 8] & (1u << (keycode % 8))) == 0) {
            continue;
        }
        const auto modifier = modifiers.find(static_cast<xcb_keycode_t>(keycode));
        if (modifier == modifiers.end()) {
            held.otherKeyDown = true;
        } else if ((modifier->second & ~(XCB_MOD_MASK_LOCK | keymap.modifierMaskOf(XK_Num_Lock))) != 0) {
            // Lock keys (Caps Lock, Num Lock) are latched, not held: their state is no reason to wait.
            held.modifiers.push_back(static_cast<xcb_keycode_t>(keycode));
        }
    }
    std::free(reply);
    return held;
}

void X11KeyboardClient::fakeKey(std::uint8_t type, xcb_keycode_t keycode) {
    xcb_connection_t* c = connection_->get();
    const xcb_void_cookie_t cookie =
        xcb_test_fake_input_checked(c, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    if (const int status = connection_->checkedStatus(cookie); status != 0) {
        throw X11Error(status < 0 ? X11Error::Kind::connectionBroken : X11Error::Kind::requestFailed,
                       "the X server refused a synthetic key event (error " + std::to_string(status) + ")");
    }
}

void X11KeyboardClient::sendChord(const std::vector<xcb_keysym_t>& modifiers, xcb_keysym_t key) {
    const X11Keymap keymap = X11Keymap::load(*connection_);
    const auto keycode = keymap.keycodeForShortcut(key);
    if (!keycode) {
        throw X11Error(
            X11Error::Kind::noKeyForSymbol, "no key of the current keyboard layout types keysym 0x" + [&] {
                char hex[16];
                std::snprintf(hex, sizeof hex, "%x", key);
                return std::string(hex);
            }());
    }
    std::vector<xcb_keycode_t> modifierKeys;
    for (xcb_keysym_t modifier : modifiers) {
        const auto candidates = keymap.keycodesWithSymbol(modifier);
        if (candidates.empty()) {
            throw X11Error(X11Error::Kind::noKeyForSymbol, "the keyboard has no key for a needed modifier");
        }
        modifierKeys.push_back(candidates.front());
    }

    // Let the user finish releasing the hotkey, bounded: its modifiers, and its key. A key of a
    // global shortcut keeps the keyboard grabbed by this connection until it is let go, and the
    // grab is ended below: a release after that goes to the window, and the shortcut would
    // take its next press for an auto-repeat of a key still down.
    const auto deadline = std::chrono::steady_clock::now() + options_.modifierReleaseWait;
    HeldKeys keys = heldKeys(keymap);
    while ((!keys.modifiers.empty() || keys.otherKeyDown) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(options_.modifierPollInterval);
        keys = heldKeys(keymap);
    }
    const std::vector<xcb_keycode_t>& held = keys.modifiers;
    lastCleared_ = held;
    if (!held.empty()) {
        std::string keycodes;
        for (xcb_keycode_t heldKey : held) {
            keycodes += (keycodes.empty() ? "" : ",") + std::to_string(heldKey);
        }
        DebugLog::write("synthetic key: modifiers still held after the wait are released keycodes=" +
                        keycodes);
    }
    const X11Connection::SyntheticInput synthetic(*connection_);
    // A global key of ours still held (the space of Ctrl+Shift+Space after its modifiers were let
    // go) keeps the keyboard grabbed by this connection, and every key below would come back to
    // us instead of reaching the window: end that grab first. Other clients' grabs are not ours.
    xcb_ungrab_keyboard(connection_->get(), XCB_CURRENT_TIME);
    for (xcb_keycode_t stillDown : held) {
        fakeKey(XCB_KEY_RELEASE, stillDown);
    }

    std::vector<xcb_keycode_t> down;
    try {
        for (xcb_keycode_t modifier : modifierKeys) {
            fakeKey(XCB_KEY_PRESS, modifier);
            down.push_back(modifier);
        }
        fakeKey(XCB_KEY_PRESS, *keycode);
        down.push_back(*keycode);
        while (!down.empty()) {
            fakeKey(XCB_KEY_RELEASE, down.back());
            down.pop_back();
        }
    } catch (const X11Error&) {
        // Never leave a synthetic key down behind a failure.
        for (auto it = down.rbegin(); it != down.rend(); ++it) {
            xcb_test_fake_input(connection_->get(), XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                0);
        }
        xcb_flush(connection_->get());
        throw;
    }
    // Events that arrived while we waited for replies are in xcb's queue, not on the socket.
    connection_->dispatchPending();
}

} // namespace sorvane
