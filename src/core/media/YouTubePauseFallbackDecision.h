#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace sorvane {

/// What to do after the browser pause script has reported.
enum class YouTubePauseFallbackAction {
    none,                ///< nothing more to do
    tryMediaRemotePause, ///< try the media-remote pause for this browser
};

/// Reads the script's one-line report "tabs=N pausedVideos=N errors=N". Pure.
struct YouTubePauseFallbackDecision {
    /// tryMediaRemotePause exactly when tabs > 0, pausedVideos == 0 and errors > 0 (an absent
    /// counter reads as 0): video tabs exist, nothing was paused, and a tab refused the script.
    static YouTubePauseFallbackAction fallbackAction(std::string_view scriptOutput);

    /// The key=value counters of a report. Tokens are separated by spaces, line feeds and tabs;
    /// a token splits at its first "=" (empty pieces dropped) and is kept only when it has exactly
    /// two pieces and the second is a decimal signed 64-bit integer. A later key wins.
    static std::map<std::string, std::int64_t, std::less<>> parseCounters(std::string_view text);
};

} // namespace sorvane
