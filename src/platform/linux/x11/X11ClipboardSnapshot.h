#pragma once

#include "core/delivery/ClipboardSnapshot.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// Reads every format the current owner of the CLIPBOARD offers, on a short-lived connection of
/// its own (the owner is another program; its answers come in while the caller waits). Large
/// answers are read through INCR. Blocks for at most the limits' time, the list of targets and
/// their names included.
class X11ClipboardReader {
public:
    enum class Outcome {
        saved,   ///< the snapshot holds every format the owner answered
        noOwner, ///< nobody owned the clipboard
        failed,  ///< nothing saved: see the reason
    };
    struct Result {
        Outcome outcome = Outcome::failed;
        ClipboardSnapshot snapshot;
        std::string reason;
        /// Formats the owner listed but refused to give (left out of the snapshot).
        std::size_t refused = 0;
    };

    /// `displayName` as X11Connection reports it (":0").
    static Result read(const std::string& displayName, const clipboard_snapshot::Limits& limits);
};

} // namespace sorvane
