#include "core/keys/GroqAPIKeySetup.h"

#include "core/util/Text.h"

#include <utility>

namespace sorvane {

std::optional<std::string> GroqAPIKeySetup::normalizedAPIKey(std::string_view text) {
    // Trim white space, then quotes, then white space again. The two steps repeat until nothing
    // changes, so that a text made only of spaces, line breaks and quotes in any nesting (' " ')
    // is empty rather than a stray quote; a single layer, the usual case, is unaffected.
    std::string key = text::trimWhitespaceAndNewlines(text);
    for (;;) {
        std::string_view inner = key;
        const auto isQuote = [](char c) { return c == '"' || c == '\''; };
        while (!inner.empty() && isQuote(inner.front())) {
            inner.remove_prefix(1);
        }
        while (!inner.empty() && isQuote(inner.back())) {
            inner.remove_suffix(1);
        }
        std::string next = text::trimWhitespaceAndNewlines(inner);
        if (next == key) {
            break;
        }
        key = std::move(next);
    }
    if (key.empty()) {
        return std::nullopt;
    }
    return key;
}

bool GroqAPIKeySetup::shouldReadKeychainSecret(const std::optional<std::string>& secretsFileKey) {
    return !normalizedAPIKey(secretsFileKey.value_or(std::string())).has_value();
}

} // namespace sorvane
