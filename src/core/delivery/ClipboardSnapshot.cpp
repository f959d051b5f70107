/*
 * Picks which clipboard formats to save, bounds how much is read, and wipes a snapshot that is
 * dropped. The target filter needs only the list of names, so it can run before any data is read.
 * Budget keeps the running total across formats, while its caller tracks the size of each format.
 */
#include "core/delivery/ClipboardSnapshot.h"

#include "core/util/SecureClear.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace sorvane {

std::size_t ClipboardSnapshot::byteCount() const {
    std::size_t total = 0;
    for (const ClipboardFormat& format : formats) {
        total += format.bytes.size();
    }
    return total;
}

void secureClear(ClipboardSnapshot& snapshot) noexcept {
    for (ClipboardFormat& format : snapshot.formats) {
        // Must come before clear(), which frees the strings without overwriting them.
        secureClear(format.bytes);
    }
    snapshot.formats.clear();
}

void secureClear(std::optional<ClipboardSnapshot>& snapshot) noexcept {
    if (snapshot) {
        secureClear(*snapshot);
        snapshot.reset();
    }
}

namespace clipboard_snapshot {

bool isMetaTarget(std::string_view target) {
    // The selection's own questions and side effects (ICCCM), what clipboard managers and
    // toolkits ask of each other, and answers that are server resources of the owner.
    static constexpr std::array<std::string_view, 19> meta = {
        "TARGETS",
        "TIMESTAMP",
        "MULTIPLE",
        "SAVE_TARGETS",
        "DELETE",
        "INSERT_SELECTION",
        "INSERT_PROPERTY",
        "LENGTH",
        "CLIENT_WINDOW",
        "HOST_NAME",
        "USER",
        "PROCESS",
        "TASK",
        "NAME",
        "PIXMAP",
        "BITMAP",
        "DRAWABLE",
        "COLORMAP",
        "ATOM_PAIR",
    };
    return target.empty() || std::find(meta.begin(), meta.end(), target) != meta.end();
}

std::vector<std::string> targetsToSave(const std::vector<std::string>& offered) {
    std::vector<std::string> saved;
    std::unordered_set<std::string_view> seen;
    // The views point into `offered`, not `saved`, whose strings may move as it grows.
    seen.reserve(offered.size());
    for (const std::string& target : offered) {
        if (!isMetaTarget(target) && seen.insert(target).second) {
            saved.push_back(target);
        }
    }
    return saved;
}

bool Budget::take(std::size_t formatSoFar, std::size_t bytes) {
    // Comparing with the room left avoids a sum that could overflow, and min() keeps the unsigned
    // subtraction from wrapping. With the default 16 MiB per format, 15 MiB held and 2 MiB more is
    // refused, as 2 > 1; exactly 1 MiB fits.
    if (bytes > limits_.formatBytes - std::min(formatSoFar, limits_.formatBytes) ||
        bytes > limits_.totalBytes - std::min(total_, limits_.totalBytes)) {
        return false;
    }
    total_ += bytes;
    return true;
}

} // namespace clipboard_snapshot

} // namespace sorvane
