/*
 * Decides from the counters in a script's output whether a media-remote pause should be tried
 * next. parseCounters cuts the text into tokens at blanks, splits each at an equals sign and keeps
 * those whose value is a whole number; fallbackAction then reads three of the counters. Malformed
 * tokens are skipped without an error, so unusable output leads to no action.
 */
#include "core/media/YouTubePauseFallbackDecision.h"

#include <charconv>
#include <optional>
#include <vector>

namespace sorvane {

namespace {

bool isTokenSeparator(char c) {
    return c == ' ' || c == '\n' || c == '\t';
}

/// Splits at the first "=" that ends a non-empty piece, dropping empty pieces: "=a=3" gives
/// "a" and "3", "a==3" gives "a" and "=3", "tabs=" gives only "tabs".
std::vector<std::string_view> splitAtFirstEquals(std::string_view token) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '=') {
            continue;
        }
        // An equals sign with nothing before it is skipped and the search goes on; only one that
        // closes a piece ends it. The rest then stays whole, further equals signs included.
        const bool appended = i > start;
        if (appended) {
            pieces.push_back(token.substr(start, i - start));
        }
        start = i + 1;
        if (appended) {
            break;
        }
    }
    if (start < token.size()) {
        pieces.push_back(token.substr(start));
    }
    return pieces;
}

/// An optional "+" or "-" followed by one or more digits, nothing else, within 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Parse with the sign so that the most negative value is in range.
    const std::string_view signedText = negative ? text.substr(text.size() - digits.size() - 1) : digits;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // A number beyond 64 bits passes the digit check but fails here, so it is dropped, not
    // clamped.
    if (error != std::errc() || end != signedText.data() + signedText.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::map<std::string, std::int64_t, std::less<>>
YouTubePauseFallbackDecision::parseCounters(std::string_view text) {
    std::map<std::string, std::int64_t, std::less<>> counters;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isTokenSeparator(text[pos])) {
            ++pos;
        }
        std::size_t end = pos;
        while (end < text.size() && !isTokenSeparator(text[end])) {
            ++end;
        }
        if (end > pos) {
            const std::vector<std::string_view> pieces = splitAtFirstEquals(text.substr(pos, end - pos));
            // One piece means the name or the value is missing, as in "tabs=" or "=3".
            if (pieces.size() == 2) {
                if (const std::optional<std::int64_t> value = decimalInteger(pieces[1])) {
                    // A repeated name keeps its last valid value: "tabs=1 tabs=2 tabs=x" gives 2.
                    counters.insert_or_assign(std::string(pieces[0]), *value);
                }
            }
        }
        pos = end;
    }
    return counters;
}

YouTubePauseFallbackAction YouTubePauseFallbackDecision::fallbackAction(std::string_view scriptOutput) {
    const auto counters = parseCounters(scriptOutput);
    // A counter that is absent or was dropped as malformed counts as 0.
    const auto counter = [&](std::string_view key) -> std::int64_t {
        const auto it = counters.find(key);
        return it == counters.end() ? 0 : it->second;
    };
    // "tabs=2 pausedVideos=0 errors=1" asks for the media-remote pause. With pausedVideos=1
    // something was already paused, and with errors=0 no failure was reported, so both give none.
    if (counter("tabs") > 0 && counter("pausedVideos") == 0 && counter("errors") > 0) {
        return YouTubePauseFallbackAction::tryMediaRemotePause;
    }
    return YouTubePauseFallbackAction::none;
}

} // namespace sorvane
