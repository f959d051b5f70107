#pragma once

#include "core/delivery/PasteController.h"
#include "platform/linux/common/KeyChord.h"

#include <cstdint>
#include <memory>
#include <string>

struct zwp_virtual_keyboard_v1;
struct xkb_keymap;
struct xkb_state;

namespace sorvane {

class WaylandConnection;

/// The paste keys through the compositor's virtual keyboard (zwp_virtual_keyboard_v1, offered by
/// the wlroots compositors): the keys reach whatever window has the seat's keyboard focus,
/// native or XWayland.
///
/// Made once at launch and kept. Its keymap holds exactly the keys it sends (Ctrl, Shift, V,
/// Return, Insert), so a key code means the same to every client whatever layout the user's
/// own keyboard has. After the keys, a round trip waits until the compositor has handled them:
/// a key event that did not reach it fails the paste instead of passing for sent. Main thread.
class WaylandVirtualKeyboard {
public:
    /// Creates the keyboard on the connection's seat and hands it the keymap. Throws
    /// WaylandError: notOffered (no virtual keyboard protocol, no seat), keymapFailed, or
    /// connectionBroken (the compositor refused it, as one that allows it only to trusted
    /// clients does).
    explicit WaylandVirtualKeyboard(std::shared_ptr<WaylandConnection> connection);
    ~WaylandVirtualKeyboard();
    WaylandVirtualKeyboard(const WaylandVirtualKeyboard&) = delete;
    WaylandVirtualKeyboard& operator=(const WaylandVirtualKeyboard&) = delete;

    /// Types `chord`: each key down or up with the modifier state after it, then the round trip.
    /// Throws WaylandError(connectionBroken).
    void type(const KeyChord& chord);
    /// Ctrl+V.
    void sendPaste() { type(KeyChord::paste()); }
    /// Return.
    void sendEnter() { type(KeyChord::returnKey()); }

    /// The keymap handed to the compositor, in the XKB text format.
    static std::string keymapText();

private:
    std::shared_ptr<WaylandConnection> connection_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::uint32_t lastTime_ = 0;
};

} // namespace sorvane
