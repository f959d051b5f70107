#include "core/keys/GroqAPIKeySetup.h"

#include "core/util/Text.h"

namespace sorvane {

std::optional<std::string> GroqAPIKeySetup::normalizedAPIKey(std::string_view text) {
    // White space, line breaks and quotes in any nesting (' " ') all go from both ends, so that a
    // text made only of them is empty rather than a stray quote. One pass: the key runs from the
    // first character that is none of them to the end of the last such character.
    const auto isTrimmed = [](char32_t c) {
        return c == U'"' || c == U'\'' || text::isWhitespaceOrNewline(c);
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isTrimmed(text::decodeUTF8(text, next))) {
            break;
        }
        begin = next;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        if (!isTrimmed(text::decodeUTF8(text, pos))) {
            end = pos;
        }
    }
    if (end == begin) {
        return std::nullopt;
    }
    return std::string(text.substr(begin, end - begin));
}

bool GroqAPIKeySetup::isKeyShaped(std::string_view normalizedKey) {
    if (normalizedKey.empty()) {
        return false;
    }
    for (const char c : normalizedKey) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            return false;
        }
    }
    return true;
}

bool GroqAPIKeySetup::shouldReadKeychainSecret(const std::optional<std::string>& secretsFileKey) {
    return !normalizedAPIKey(secretsFileKey.value_or(std::string())).has_value();
}

} // namespace sorvane
