#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// One input device as the kernel lists it in /proc/bus/input/devices (readable by every user).
struct InputDevice {
    std::string name;                  ///< N: Name="..."
    std::vector<std::string> handlers; ///< H: Handlers=... ("kbd", "event3", ...)
    /// B: KEY=...: the key bitmap, word 0 first (the file lists the highest word first).
    std::vector<std::uint64_t> keyWords;
    /// How many bits each word of the kernel's bitmaps holds (its `long`).
    unsigned bitsPerWord = 64;

    /// Whether the device reports the key `code` (KEY_FN is 0x1d0).
    bool hasKey(unsigned code) const;
    /// The event node's name ("event3"), when the device has one.
    std::optional<std::string> eventHandler() const;
};

/// Parses the text of /proc/bus/input/devices; blocks without a name are kept, unknown lines
/// skipped. `bitsPerWord` is the kernel's `long` (64 on 64-bit systems).
std::vector<InputDevice> parseInputDevices(std::string_view text, unsigned bitsPerWord = sizeof(long) * 8);

} // namespace sorvane
