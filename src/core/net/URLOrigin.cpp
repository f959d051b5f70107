#include "core/net/URLOrigin.h"

#include <algorithm>
#include <cctype>

namespace sorvane {

std::optional<std::string> urlOrigin(std::string_view url) {
    std::string lower(url);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string scheme;
    std::string_view defaultPort;
    if (lower.rfind("https://", 0) == 0) {
        scheme = "https";
        defaultPort = "443";
    } else if (lower.rfind("http://", 0) == 0) {
        scheme = "http";
        defaultPort = "80";
    } else {
        return std::nullopt;
    }
    const std::size_t start = scheme.size() + 3;
    // Without a path, query or fragment the search gives npos, which min turns into the end of the
    // text.
    const std::size_t end = std::min(lower.find_first_of("/?#", start), lower.size());
    const std::string authority = lower.substr(start, end - start);
    if (authority.empty() || authority.find('@') != std::string::npos) {
        return std::nullopt;
    }
    std::string host = authority;
    std::string port;
    if (host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') {
                return std::nullopt;
            }
            port = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty() || host == "[]" ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
    }
    // "080" and "80" name the same port.
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() > 0 ? port.size() - 1 : 0));
    std::string origin = scheme + "://" + host;
    if (!port.empty() && port != defaultPort) {
        origin += ":" + port;
    }
    return origin;
}

} // namespace sorvane
