#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

/// Whether a media-remote pause really hit the target browser. Pure.
struct MediaRemotePauseSuccessDecision {
    /// True exactly when the command was sent and the now-playing snapshot taken just before it
    /// names the target (exact, case-sensitive) and says it was playing.
    static bool isConfirmedPause(bool sent, const std::optional<std::string>& snapshotDisplayID,
                                 std::optional<bool> snapshotIsPlaying, std::string_view targetDisplayID) {
        return sent && snapshotDisplayID.has_value() && *snapshotDisplayID == targetDisplayID &&
               snapshotIsPlaying.value_or(false);
    }
};

} // namespace sorvane
