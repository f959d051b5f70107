#pragma once

#include "core/delivery/PasteController.h"
#include "core/delivery/PasteShortcut.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace sorvane {

class X11Connection;
class X11Keymap;

/// The chord that pastes in `window` and why ("class": its WM_CLASS; "pseudo-terminal": a class
/// not on the list whose process runs a terminal, which gets Shift+Insert, the chord terminals
/// and editors with terminal panels all take).
struct PasteChord {
    PasteShortcut shortcut = PasteShortcut::controlV;
    std::optional<std::string> windowClass;
    const char* reason = "class";
    /// A terminal's window (by its class, or a pseudo-terminal): line breaks run commands there.
    bool terminal = false;
};

/// The paste chord and Return as synthetic key events through XTEST.
///
/// The paste chord depends on the window in `_NET_ACTIVE_WINDOW` at the moment of the paste (see
/// `pasteShortcutForWindowClass`). The letter V is sent on the key that types `v` in the layout
/// group active now; when that group has no `v` (a Cyrillic or Greek layout first), on the key
/// that types it in another group, without switching the group: that is the key the user would
/// press, and toolkits match shortcuts on it through their Latin fallback (switching the group
/// and back would flash the layout indicator and races with layout switchers).
///
/// Modifiers the user still holds would turn Ctrl+V into Ctrl+Shift+V: each key waits, at most
/// `Options::modifierReleaseWait`, until no key is down (the hotkey's own key included, whose
/// release must reach the global shortcut's grab); modifiers still down then are
/// released for the synthetic key and are not pressed again, so none is ever left logically
/// down after the user let go (a re-press cannot tell a key still held from one released in the
/// meantime). Every key is sent inside an X11Connection::SyntheticInput, during which the
/// connection's grab suspender (X11HotkeyController::suspendGrabs, set by the hotkey controller on
/// the same connection) lets this program's global keys go, so that our own Return reaches the
/// window and not the "Return while recording" grab. Every event is flushed at once. Failures throw X11Error
/// (no XTEST, a lost connection, no key for the symbol); nothing is reported as sent that was not. Main
/// thread.
class X11KeyboardClient final : public KeyboardClient {
public:
    struct Options {
        /// WM_CLASS classes that get a terminal's paste chord (the setting terminal-window-classes).
        std::vector<std::string> terminalWindowClasses = defaultTerminalWindowClasses();
        /// The longest wait for held modifier keys to be released.
        std::chrono::milliseconds modifierReleaseWait{1000};
        /// How often the keyboard is looked at while waiting.
        std::chrono::milliseconds modifierPollInterval{10};
        /// Called right before each paste chord is sent, with that chord (the clipboard's owner
        /// also takes PRIMARY for Shift+Insert). Empty: none.
        std::function<void(PasteShortcut)> beforeChord;
        /// The active window's chord as the paste found it once (its chord probe). Empty: worked
        /// out from the active window each time it is needed.
        std::function<PasteChord()> chordForActiveWindow;
    };

    explicit X11KeyboardClient(std::shared_ptr<X11Connection> connection)
        : X11KeyboardClient(std::move(connection), Options{}) {}
    X11KeyboardClient(std::shared_ptr<X11Connection> connection, Options options);

    /// The paste chord for the active window (or the next chord, after `switchToNextPasteChord`).
    void sendPaste() override;
    /// After an untaken chord: Shift+Insert, which nearly every program takes (with PRIMARY
    /// holding the text too), unless it was the chord already.
    bool switchToNextPasteChord() override;
    /// False for a window no key pastes into (gvim).
    bool canPaste() override;
    /// Return without modifiers.
    void sendEnter() override;
    /// True for a window of a terminal class or whose process runs a terminal.
    std::optional<bool> targetIsTerminal() override;

    /// The chord `sendPaste` would send now.
    PasteShortcut pasteShortcutForActiveWindow();
    /// The WM_CLASS class of the window in _NET_ACTIVE_WINDOW; absent when there is none.
    std::optional<std::string> activeWindowClass();

    /// The modifier keys that were still down after the wait and were released by the last key
    /// sent (empty when the user had let go in time). For the log and tests.
    const std::vector<xcb_keycode_t>& lastClearedModifiers() const noexcept { return lastCleared_; }

private:
    PasteChord activeChord();
    void sendChord(const std::vector<xcb_keysym_t>& modifiers, xcb_keysym_t key);
    struct HeldKeys {
        std::vector<xcb_keycode_t> modifiers; ///< held modifier keys (lock keys are latched, not held)
        bool otherKeyDown = false;            ///< any other key is down
    };
    HeldKeys heldKeys(const X11Keymap& keymap);
    void fakeKey(std::uint8_t type, xcb_keycode_t keycode);

    std::shared_ptr<X11Connection> connection_;
    Options options_;
    std::vector<xcb_keycode_t> lastCleared_;
    std::optional<PasteShortcut> lastShortcut_;
    std::optional<PasteShortcut> nextShortcut_;
};

PasteChord pasteChordForWindow(X11Connection& connection, std::optional<xcb_window_t> window,
                               const std::vector<std::string>& terminalClasses);

} // namespace sorvane
