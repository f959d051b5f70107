#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace sorvane {

class X11Connection;

/// A snapshot of the keyboard as the X server has it now: the symbols of every key in every
/// layout group (XKB), the group that is active, and which keys are modifiers. Layout switches
/// (setxkbmap, the desktop's layout switcher) make a snapshot stale; take a new one when needed.
class X11Keymap {
public:
    /// Reads the keyboard of `connection`. Throws X11Error (missingExtension without XKB,
    /// requestFailed when the server does not answer).
    static X11Keymap load(X11Connection& connection);

    /// An empty keymap (no keys), for tests of the lookup rules.
    X11Keymap() = default;
    /// Adds a key whose symbols are given per group, each group's levels in order.
    void addKey(xcb_keycode_t keycode, std::vector<std::vector<xcb_keysym_t>> groups);
    void setActiveGroup(std::uint8_t group) { activeGroup_ = group; }
    void setModifierKeys(std::uint16_t mask, std::vector<xcb_keycode_t> keycodes);

    /// The effective layout group (0-based).
    std::uint8_t activeGroup() const noexcept { return activeGroup_; }

    /// The key whose first level in `group` is `keysym` (lowest keycode first); a key with fewer
    /// groups wraps around, as XKB does.
    std::optional<xcb_keycode_t> keycodeInGroup(xcb_keysym_t keysym, std::uint8_t group) const;
    /// The key that types `keysym` (first level) in the active group; when no key does, the one
    /// that does in the lowest other group, so that a shortcut letter is found on the key a user
    /// would press for it (the same key toolkits match with their Latin fallback).
    std::optional<xcb_keycode_t> keycodeForShortcut(xcb_keysym_t keysym) const;
    /// The same key as a Linux input key code (X key codes are the kernel's plus 8), for the
    /// mechanisms that send key positions (/dev/uinput, the RemoteDesktop portal's key codes):
    /// XWayland's keymap mirrors the session's layout.
    std::optional<std::uint16_t> linuxKeyCodeForShortcut(xcb_keysym_t keysym) const {
        const std::optional<xcb_keycode_t> keycode = keycodeForShortcut(keysym);
        if (!keycode || *keycode < 8) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(*keycode - 8);
    }
    /// The first-level symbol of `keycode` in the active group; nullopt when it has none.
    std::optional<xcb_keysym_t> keysymOf(xcb_keycode_t keycode) const;
    /// Every key that has `keysym` on any level of any group.
    std::vector<xcb_keycode_t> keycodesWithSymbol(xcb_keysym_t keysym) const;

    /// The modifier bits (Shift 0x1 ... Mod5 0x80) that the key of `keysym` sets; 0 when it is
    /// on no modifier.
    std::uint16_t modifierMaskOf(xcb_keysym_t keysym) const;
    /// The keys bound to any modifier, with the modifier bit each one sets.
    const std::map<xcb_keycode_t, std::uint16_t>& modifierKeys() const noexcept { return modifierKeys_; }

private:
    std::uint8_t activeGroup_ = 0;
    std::map<xcb_keycode_t, std::vector<std::vector<xcb_keysym_t>>> keys_;
    std::map<xcb_keycode_t, std::uint16_t> modifierKeys_;
};

} // namespace sorvane
