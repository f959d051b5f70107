#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

/// Recognises addresses of the video site by their host. Pure.
struct YouTubeURLDetector {
    /// The video site's short-link host and its main domain; the browser pause also matches
    /// players by these.
    static constexpr std::string_view shortLinkHost = "youtu.be";
    static constexpr std::string_view mainDomain = "youtube.com";

    /// True when `url` is an absolute or network-path URL whose host, lower-cased, is the
    /// short-link host, the main domain or any subdomain of it. Scheme, port and path are not
    /// examined; text that is not a valid URL, or has no host, gives false.
    static bool isYouTubeURL(std::string_view url);

    /// True for a host (any case) that is the short-link host, the main domain or a subdomain.
    static bool isYouTubeHost(std::string_view host);

    /// The host of a URL as written (not lower-cased), or nullopt when the text is not a valid
    /// URL or has no host. IPv6 literals keep their brackets.
    static std::optional<std::string> host(std::string_view url);
};

} // namespace sorvane
