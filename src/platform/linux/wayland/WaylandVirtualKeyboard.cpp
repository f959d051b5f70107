/*
 * Sends key chords to the Wayland compositor through a virtual keyboard that carries its own small
 * keymap. The constructor compiles that keymap locally with xkbcommon and passes the same text to
 * the compositor in a memory file, so both sides work from the same definitions. For each step,
 * type() sends the key, feeds it to the local XKB state and sends the modifiers that result.
 * Requests are only queued until a round trip or flush, so construction and typing both end with a
 * round trip, which brings a failure to the caller.
 */
#include "platform/linux/wayland/WaylandVirtualKeyboard.h"

#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandError.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace sorvane {

namespace {

/// An XKB keycode is the Linux input-event code plus 8.
constexpr std::uint32_t xkbOffset = 8;

/// A sealed memory file holding `text` and its terminating NUL, as the keymap request wants it.
int keymapFile(const std::string& text) {
    const int fd = ::memfd_create("sorvane-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        throw WaylandError(WaylandError::Kind::keymapFailed,
                           std::string("cannot make the keymap file: ") + std::strerror(errno));
    }
    const char* data = text.c_str();
    // The extra byte is the terminating NUL that c_str() guarantees. The size given in the keymap
    // request counts it too.
    std::size_t left = text.size() + 1;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes is treated as a failure, since retrying it could loop forever. Short
        // writes are normal and just advance the pointer.
        if (written <= 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw WaylandError(WaylandError::Kind::keymapFailed,
                               std::string("cannot write the keymap file: ") + std::strerror(error));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // The caller owns the descriptor. The seals come after the last write because F_SEAL_WRITE
    // would make any further write fail.
    return fd;
}

// Uses the steady clock, so setting the system time does not move key times backwards. Only
// differences between the values mean anything.
std::uint32_t millisecondsNow() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace

// The keycodes are Linux codes plus 8: V is 47, so <AB04> is 55. A key that type() is to send must
// be listed here, or it has no symbol. The interpret and modifier_map entries make Ctrl and Shift
// change the XKB state; without them type() would report no modifiers. V is ALPHABETIC, so Shift
// selects the capital, while the other keys give the same symbol with or without Shift.
std::string WaylandVirtualKeyboard::keymapText() {
    // Self-contained (no includes): the compositor compiles it without looking anything up.
    return R"(xkb_keymap {
    xkb_keycodes "sorvane" {
        minimum = 8;
        maximum = 255;
        <RTRN> = 36;
        <LCTL> = 37;
        <LFSH> = 50;
        <AB04> = 55;
        <INS> = 118;
    };
    xkb_types "sorvane" {
        type "ONE_LEVEL" {
            modifiers = none;
            level_name[Level1] = "Any";
        };
        type "ALPHABETIC" {
            modifiers = Shift+Lock;
            map[Shift] = Level2;
            map[Lock] = Level2;
            level_name[Level1] = "Base";
            level_name[Level2] = "Caps";
        };
    };
    xkb_compatibility "sorvane" {
        interpret Shift_L { action = SetMods(modifiers=Shift); };
        interpret Control_L { action = SetMods(modifiers=Control); };
    };
    xkb_symbols "sorvane" {
        key <RTRN> { [ Return ] };
        key <LCTL> { [ Control_L ] };
        key <LFSH> { [ Shift_L ] };
        key <AB04> { type = "ALPHABETIC", [ v, V ] };
        key <INS> { [ Insert ] };
        modifier_map Control { <LCTL> };
        modifier_map Shift { <LFSH> };
    };
};
)";
}

WaylandVirtualKeyboard::WaylandVirtualKeyboard(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {
    if (connection_->seat() == nullptr) {
        throw WaylandError(WaylandError::Kind::notOffered, "the Wayland compositor announced no seat");
    }
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        connection_->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    if (manager == nullptr) {
        throw WaylandError(
            WaylandError::Kind::notOffered,
            "the Wayland compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)");
    }
    const std::string text = keymapText();
    // Without include paths and environment names, the user's XKB setup cannot influence how the
    // keymap compiles.
    xkb_context* context = xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    keymap_ = context != nullptr
                  ? xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS)
                  : nullptr;
    // The keymap keeps its own reference to the context, so this one can go. A null context is
    // accepted.
    xkb_context_unref(context);
    // When the keymap is null, the state is never created. xkb_keymap_unref accepts null, so one
    // branch cleans up after both failures.
    if (keymap_ == nullptr || (state_ = xkb_state_new(keymap_)) == nullptr) {
        zwp_virtual_keyboard_manager_v1_destroy(manager);
        xkb_keymap_unref(keymap_);
        throw WaylandError(WaylandError::Kind::keymapFailed,
                           "the virtual keyboard's keymap does not compile");
    }

    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, connection_->seat());
    zwp_virtual_keyboard_manager_v1_destroy(manager); // the keyboard lives on without it
    int fd = -1;
    try {
        fd = keymapFile(text);
        // The size must equal what keymapFile wrote, which is the text plus its NUL.
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(text.size() + 1));
        ::close(fd); // the request has its own copy of the descriptor
        connection_->roundtrip();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the raw handles are released here.
        // Whatever is acquired before this point has to be added to this list.
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        xkb_state_unref(state_);
        xkb_keymap_unref(keymap_);
        throw;
    }
}

WaylandVirtualKeyboard::~WaylandVirtualKeyboard() {
    // On a live connection the destroy request must reach the compositor, hence the flush. On a
    // broken one nothing can be sent, so only the client's proxy is freed.
    if (!connection_->isBroken()) {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        connection_->flush();
    } else {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_));
    }
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
}

void WaylandVirtualKeyboard::type(const KeyChord& chord) {
    // Checked before the first step, because requests on a broken connection would be dropped
    // without an error.
    if (connection_->isBroken()) {
        throw WaylandError(WaylandError::Kind::connectionBroken,
                           "the connection to the Wayland compositor is lost: " + connection_->failure());
    }
    for (const KeyChord::Step& step : chord.steps()) {
        // Times only ever grow, also for steps within one millisecond.
        lastTime_ = std::max(lastTime_ + 1, millisecondsNow());
        zwp_virtual_keyboard_v1_key(keyboard_, lastTime_, step.code,
                                    step.pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                 : WL_KEYBOARD_KEY_STATE_RELEASED);
        // The order matters. The state is updated after the key is sent and before the modifiers
        // are read, so they describe the situation after this step. When Ctrl goes down, the
        // Control bit is sent before V arrives; when Ctrl comes up, it is cleared again. The
        // protocol's key codes lack the offset of 8, which XKB needs: 47 becomes 55.
        xkb_state_update_key(state_, step.code + xkbOffset, step.pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(keyboard_,
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
    }
    connection_->roundtrip();
}

} // namespace sorvane
