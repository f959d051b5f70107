#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The clipboard as a program left it, saved before a paste to be given back after it: the
/// formats and the bounds of one save, the same for every clipboard mechanism (X11's selections,
/// the Wayland compositor's clipboard control).
namespace sorvane {

/// One format a clipboard owner offered, exactly as it answered it.
struct ClipboardFormat {
    std::string target;      ///< the target's name ("UTF8_STRING", "image/png", "text/uri-list")
    std::string type;        ///< the name of the answer's property type
    std::uint8_t format = 8; ///< 8, 16 or 32 bits per unit
    /// The property's data as received (16- and 32-bit units in this machine's order, as xcb hands
    /// them over and takes them back).
    std::string bytes;

    friend bool operator==(const ClipboardFormat&, const ClipboardFormat&) = default;
};

/// Everything a clipboard owner offered at one moment. No formats: the clipboard was empty.
struct ClipboardSnapshot {
    std::vector<ClipboardFormat> formats;

    std::size_t byteCount() const;
};

/// Overwrites every format's bytes (what was copied may be a password) and empties the snapshot:
/// for a snapshot that is dropped, not given back.
void secureClear(ClipboardSnapshot& snapshot) noexcept;
/// The same for the snapshot held, if any, which is then gone.
void secureClear(std::optional<ClipboardSnapshot>& snapshot) noexcept;

namespace clipboard_snapshot {

/// How much one save may read: past either bound nothing is saved (a restore is all or nothing).
struct Limits {
    /// All formats together.
    std::size_t totalBytes = 32u << 20;
    /// One format: what can be offered back in one piece.
    std::size_t formatBytes = 16u << 20;
    /// From the first question to the last byte.
    std::chrono::milliseconds time{1000};
    /// The targets one owner may list (programs list a few dozen at most): an owner that lists
    /// more is not saved, and none of its formats is asked for.
    std::size_t targets = 512;
};

/// Targets that describe the selection or act on it instead of holding its content, and those
/// whose answer names a server resource (a pixmap, a window) that does not outlive its owner.
bool isMetaTarget(std::string_view target);

/// The targets of `offered` worth saving, in their order, each once. Linear in the list's length.
std::vector<std::string> targetsToSave(const std::vector<std::string>& offered);

/// The bytes read so far against the limits.
class Budget {
public:
    explicit Budget(const Limits& limits) : limits_(limits) {}
    /// Counts `bytes` more of one format that already holds `formatSoFar`; false (and nothing
    /// counted) when a bound would be passed.
    bool take(std::size_t formatSoFar, std::size_t bytes);
    std::size_t total() const noexcept { return total_; }

private:
    Limits limits_;
    std::size_t total_ = 0;
};

} // namespace clipboard_snapshot

} // namespace sorvane
