#pragma once

#include <cstdint>
#include <vector>

namespace sorvane {

/// A key combination in Linux input-event key codes (linux/input-event-codes.h), the codes that
/// `/dev/uinput` and the RemoteDesktop portal's NotifyKeyboardKeycode take. Those codes name
/// positions on the keyboard, not symbols: KEY_V is the key that types `v` on a QWERTY layout.
struct KeyChord {
    static constexpr std::uint16_t leftControl = 29; ///< KEY_LEFTCTRL
    static constexpr std::uint16_t leftShift = 42;   ///< KEY_LEFTSHIFT
    static constexpr std::uint16_t v = 47;           ///< KEY_V
    static constexpr std::uint16_t enter = 28;       ///< KEY_ENTER
    static constexpr std::uint16_t insert = 110;     ///< KEY_INSERT

    /// Held down, in this order, around `key`.
    std::vector<std::uint16_t> modifiers;
    std::uint16_t key = 0;

    /// Ctrl+V: the paste keys of ordinary applications. On Wayland the focused window's class is
    /// unknown in general, so this is the chord sent there. `letterV` is the key that types `v`
    /// in the user's layout (KEY_V on QWERTY; another key on Dvorak).
    static KeyChord paste(std::uint16_t letterV = v) { return {{leftControl}, letterV}; }
    /// Ctrl+Shift+V: the paste keys of terminal emulators.
    static KeyChord terminalPaste(std::uint16_t letterV = v) { return {{leftControl, leftShift}, letterV}; }
    /// Return without modifiers.
    static KeyChord returnKey() { return {{}, enter}; }

    /// One key going down or up.
    struct Step {
        std::uint16_t code = 0;
        bool pressed = false;
        friend bool operator==(const Step&, const Step&) = default;
    };

    /// The order the keys go down and up: the modifiers down in order, the key down and up, the
    /// modifiers up in reverse order, so the key is never seen without every modifier held.
    std::vector<Step> steps() const {
        std::vector<Step> result;
        for (std::uint16_t modifier : modifiers) {
            result.push_back({modifier, true});
        }
        result.push_back({key, true});
        result.push_back({key, false});
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            result.push_back({*it, false});
        }
        return result;
    }
};

} // namespace sorvane
