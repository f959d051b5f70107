/*
 * Extracts the host of a URL with a strict hand-written parser and decides whether it belongs to
 * the video site. isYouTubeURL gives the text to host, which strips fragment, query and scheme in
 * that order and passes what stands between "//" and the next "/" to authorityHost; isYouTubeHost
 * then judges the result. A piece that fails its character check leaves the whole URL without a
 * host, so the answer is false. No state is kept: the views point into the caller's text until
 * host copies its result into a string.
 */
#include "core/media/YouTubeURLDetector.h"

#include <algorithm>

namespace sorvane {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelimiter(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

/// Every character is one of `allowed`, or a "%" followed by two hexadecimal digits.
template <typename Allowed> bool consistsOf(std::string_view text, Allowed allowed) {
    // Empty text passes. For "%4" the test at i = 0 is 2 >= 2, so the cut-off escape fails; "%41"
    // passes and i skips its two digits.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return false;
            }
            if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isPathCharacter(char c) {
    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/';
}
bool isQueryCharacter(char c) {
    return isPathCharacter(c) || c == '?';
}

bool isScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text.front())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

/// The host of a URI authority, or nullopt when the authority is malformed.
std::optional<std::string_view> authorityHost(std::string_view authority) {
    // Only the first "@" splits. A second one stays in the authority, where neither the host nor
    // the port check accepts it, so "a@b@c" is rejected.
    const std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (!consistsOf(userInfo, [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; })) {
            return std::nullopt;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view rest;
    // An IPv6 literal holds colons of its own, so brackets are handled before any search for a
    // port: "[::1]:80" gives host "[::1]" and rest ":80".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
        const std::string_view literal = host.substr(1, host.size() - 2);
        if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [](char c) {
                return isUnreserved(c) || isSubDelimiter(c) || c == ':';
            })) {
            return std::nullopt;
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (!consistsOf(host, [](char c) { return isUnreserved(c) || isSubDelimiter(c); })) {
            return std::nullopt;
        }
    }
    // After a bracketed host the rest can start with any character, so "[::1]x" is rejected here.
    if (!rest.empty()) {
        // ":" followed by a decimal port, possibly empty.
        if (rest.front() != ':' || !std::all_of(rest.begin() + 1, rest.end(), isDigit)) {
            return std::nullopt;
        }
    }
    return host;
}

} // namespace

std::optional<std::string> YouTubeURLDetector::host(std::string_view url) {
    // Fragment and query first: whatever follows them cannot hold a host.
    std::string_view reference = url;
    // The fragment must be cut before the query, because a "?" after the "#" belongs to the
    // fragment.
    const std::size_t hash = reference.find('#');
    if (hash != std::string_view::npos) {
        if (!consistsOf(reference.substr(hash + 1), isQueryCharacter)) {
            return std::nullopt;
        }
        reference = reference.substr(0, hash);
    }
    const std::size_t question = reference.find('?');
    if (question != std::string_view::npos) {
        if (!consistsOf(reference.substr(question + 1), isQueryCharacter)) {
            return std::nullopt;
        }
        reference = reference.substr(0, question);
    }

    // A scheme is the text before the first ":" when no "/" comes earlier.
    const std::size_t colon = reference.find(':');
    // In "a/b:c" the slash comes first, so the colon is part of the path. In "youtube.com:443/x"
    // the text "youtube.com" passes as a scheme, and the remaining "443/x" has no "//", so no host
    // is found.
    const std::size_t slash = reference.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        if (!isScheme(reference.substr(0, colon))) {
            return std::nullopt; // a relative path's first segment may not hold a ":"
        }
        reference.remove_prefix(colon + 1);
    }

    if (reference.substr(0, 2) != "//") {
        if (!consistsOf(reference, isPathCharacter)) {
            return std::nullopt;
        }
        return std::nullopt; // valid, but without an authority there is no host
    }
    reference.remove_prefix(2);
    const std::size_t authorityEnd = reference.find('/');
    const std::string_view authority = reference.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos &&
        !consistsOf(reference.substr(authorityEnd), isPathCharacter)) {
        return std::nullopt;
    }
    const std::optional<std::string_view> found = authorityHost(authority);
    if (!found || found->empty()) {
        return std::nullopt;
    }
    return std::string(*found);
}

bool YouTubeURLDetector::isYouTubeHost(std::string_view hostText) {
    std::string lower(hostText);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == shortLinkHost || lower == mainDomain) {
        return true;
    }
    // The character before the suffix must be a dot: "m.youtube.com" has 13 characters, so index
    // 13 - 11 - 1 = 1 is the dot, while "notyoutube.com" has a "t" at index 2. The strict size
    // test keeps that index from wrapping below zero.
    return lower.size() > mainDomain.size() && lower.ends_with(mainDomain) &&
           lower[lower.size() - mainDomain.size() - 1] == '.';
}

bool YouTubeURLDetector::isYouTubeURL(std::string_view url) {
    const std::optional<std::string> found = host(url);
    return found.has_value() && isYouTubeHost(*found);
}

} // namespace sorvane
