// The video-site address rule and the counters of the browser pause script's report.

#include "FuzzCheck.h"
#include "core/media/YouTubePauseFallbackDecision.h"
#include "core/media/YouTubeURLDetector.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvane;
    const std::string_view text = fuzz::bytes(data, size);

    const std::optional<std::string> host = YouTubeURLDetector::host(text);
    if (host) {
        // The host must come back as written: if "Example.ORG" were lower-cased on the way, it
        // would not be found in the address.
        fuzz::check(text.find(*host) != std::string_view::npos, "the host is not a part of the address");
        fuzz::check(host->find_first_of("/?#@") == std::string::npos, "the host holds a delimiter");
    }
    // An address without a host must be refused; the && also keeps *host from being read when it
    // is empty.
    fuzz::check(YouTubeURLDetector::isYouTubeURL(text) == (host && YouTubeURLDetector::isYouTubeHost(*host)),
                "the address rule disagrees with its host");

    const auto counters = YouTubePauseFallbackDecision::parseCounters(text);
    const auto counter = [&counters](std::string_view key) -> std::int64_t {
        const auto it = counters.find(key);
        return it == counters.end() ? 0 : it->second;
    };
    // The rule is written out a second time to compare with. tabs=2, pausedVideos=0, errors=1
    // falls back; one paused video, or no tabs, does not. A missing counter reads as 0, so an
    // empty report never falls back.
    const bool fallBack = counter("tabs") > 0 && counter("pausedVideos") == 0 && counter("errors") > 0;
    fuzz::check((YouTubePauseFallbackDecision::fallbackAction(text) ==
                 YouTubePauseFallbackAction::tryMediaRemotePause) == fallBack,
                "the fallback decision disagrees with the counters");
    return 0;
}
