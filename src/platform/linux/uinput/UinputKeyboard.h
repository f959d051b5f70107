#pragma once

#include "UinputError.h"
#include "core/delivery/PasteController.h"
#include "platform/linux/common/KeyChord.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvane {

/// One `struct input_event` as written to `/dev/uinput`, without its time stamp (the kernel sets it).
struct UinputEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    friend bool operator==(const UinputEvent&, const UinputEvent&) = default;
};

/// The events that type `chord`, one report per key step: EV_KEY (1 down, 0 up) followed by
/// EV_SYN/SYN_REPORT, in the order of `KeyChord::steps()`.
std::vector<UinputEvent> uinputEvents(const KeyChord& chord);

/// The key codes the virtual keyboard declares: Ctrl, Shift, V, Return and Insert, nothing else.
const std::vector<std::uint16_t>& uinputKeyboardKeys();

/// The error for a failed open() of `devicePath` with `errorNumber`; its text names the udev rule
/// and the input group when the node is missing or not writable.
UinputError uinputOpenError(const std::filesystem::path& devicePath, int errorNumber);

/// A virtual keyboard on `/dev/uinput` that types the paste keys and Return: the paste mechanism
/// of a Wayland session whose compositor offers neither a virtual-keyboard protocol nor a remote
/// desktop portal. Its events go through the kernel, so every compositor sees them as a real
/// keyboard's.
///
/// Make it once at launch and keep it: a device created just before a paste is not listened to
/// for up to half a second while the compositor and libinput take it up, and the first keys would
/// be lost. The constructor throws UinputError when the device cannot be opened or the keyboard
/// cannot be created (the usual cause: no udev rule giving the input group write access, see
/// `uinputOpenError`). A short pause separates every key step, since events sent back to back
/// have been seen to arrive as the bare key. Destroying the object removes the keyboard. The
/// sends block for those pauses; any thread, one at a time.
class UinputKeyboard final : public KeyboardClient {
public:
    struct Options {
        /// The uinput device node.
        std::filesystem::path devicePath = "/dev/uinput";
        /// The pause between two key steps.
        std::chrono::milliseconds keyPause{20};
        /// Waits for a pause; the thread sleeps when not set (tests record the pauses instead).
        std::function<void(std::chrono::milliseconds)> sleep;
        /// The chord `sendPaste` types.
        KeyChord pasteChord = KeyChord::paste();
    };

    /// Opens the device and creates the keyboard "Sorvane virtual keyboard". Throws UinputError.
    explicit UinputKeyboard(Options options);
    UinputKeyboard() : UinputKeyboard(Options{}) {}
    ~UinputKeyboard() override;
    UinputKeyboard(const UinputKeyboard&) = delete;
    UinputKeyboard& operator=(const UinputKeyboard&) = delete;

    /// Types the paste chord. Throws UinputError; a key already down is released first.
    void sendPaste() override;
    /// Types Return. Throws UinputError.
    void sendEnter() override;
    /// Types `chord` (its keys must be among uinputKeyboardKeys()). Throws UinputError; a key
    /// already down is released first.
    void type(const KeyChord& chord);

private:
    void writeEvents(const std::vector<UinputEvent>& events);

    Options options_;
    int fd_ = -1;
};

} // namespace sorvane
