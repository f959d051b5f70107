/*
 * Turns URL text into two strings: an origin to compare by, and a form fit to display. Both work
 * by finding delimiter offsets in the text, without a URL parser, and keep no state between calls.
 * They treat odd input in opposite ways: urlOrigin gives nullopt for what it cannot read as
 * scheme, host and port, while redactedURL accepts any text and hides what it cannot read as a
 * host.
 */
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
    // Skips the scheme and "://": for "https" the authority starts at 5 + 3 = 8.
    const std::size_t start = scheme.size() + 3;
    // Without a delimiter the search gives npos, which min turns into the end of the text.
    const std::size_t end = std::min(lower.find_first_of("/?#", start), lower.size());
    const std::string authority = lower.substr(start, end - start);
    if (authority.empty() || authority.find('@') != std::string::npos) {
        return std::nullopt;
    }
    std::string host = authority;
    std::string port;
    // Brackets are handled before the colon search because an IPv6 address holds colons itself; in
    // "[::1]:8080" the port begins after the "]:".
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
        // Splitting at the first colon leaves any further one in the port, so "a:b:c" fails the
        // digit check below.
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

namespace {

constexpr std::string_view hidden = "\u2026"; // …

bool isSchemeCharacter(char c) {
    // The cast matters: isalnum is undefined for negative values, which a plain char may hold for
    // non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

/// Whether `authority` (without user information) reads as a host with an optional port.
bool isHostAndPort(std::string_view authority) {
    // npos stands for "no colon, hence no port", which differs from a colon with nothing after it;
    // both are accepted.
    std::size_t portStart = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return false;
            }
            portStart = close + 2;
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        portStart = colon + 1;
    }
    if (portStart == std::string_view::npos) {
        return true;
    }
    const std::string_view port = authority.substr(portStart);
    return std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

} // namespace

std::string redactedURL(std::string_view url) {
    std::size_t authorityStart = 0;
    if (const std::size_t separator = url.find("://");
        separator != std::string_view::npos && separator > 0 &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), isSchemeCharacter)) {
        authorityStart = separator + 3;
    }
    // Everything before the query or fragment, and the authority at its start.
    const std::size_t shownEnd = std::min(url.find_first_of("?#", authorityStart), url.size());
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    std::string shown(url.substr(0, authorityStart));
    std::size_t restStart = authorityEnd; // where the shown path begins
    // The last "@" ends the user information, since a password may hold one: "a:b@c@host" shows
    // only "host" after the mark.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        shown.append(hidden).append("@").append(authority.substr(at + 1));
    } else if (!isHostAndPort(authority)) {
        // "user:pa/ss@host": the password runs on past the authority's end.
        const std::string_view beforeQuery = url.substr(authorityStart, shownEnd - authorityStart);
        if (const std::size_t lastAt = beforeQuery.rfind('@'); lastAt != std::string_view::npos) {
            const std::size_t hostStart = authorityStart + lastAt + 1;
            const std::size_t hostEnd = std::min(url.find('/', hostStart), shownEnd);
            shown.append(hidden).append("@").append(url.substr(hostStart, hostEnd - hostStart));
            restStart = hostEnd;
        } else {
            // No "@" tells where a host would begin, as in "user:pa?ss@host", so the authority is
            // hidden whole.
            shown.append(hidden);
        }
    } else {
        shown.append(authority);
    }
    shown.append(url.substr(restStart, shownEnd - restStart));
    if (shownEnd < url.size()) {
        // Whichever delimiter comes first decides: after "#" a "?" belongs to the fragment, but
        // after "?" a "#" still starts one.
        if (url[shownEnd] == '?') {
            shown.append("?").append(hidden);
            if (url.find('#', shownEnd) != std::string_view::npos) {
                shown.append("#").append(hidden);
            }
        } else {
            shown.append("#").append(hidden);
        }
    }
    std::string encoded;
    encoded.reserve(shown.size());
    for (const char c : shown) {
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text and the mark intact; a line
        // feed becomes "%0A", so the result stays on one line.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            static constexpr char digits[] = "0123456789ABCDEF";
            encoded.push_back('%');
            encoded.push_back(digits[byte >> 4]);
            encoded.push_back(digits[byte & 0x0F]);
        } else {
            encoded.push_back(c);
        }
    }
    return encoded;
}

} // namespace sorvane
