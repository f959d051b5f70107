#include "core/pipeline/FillerRemovalCleanupProvider.h"

#include "core/util/Text.h"

#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace sorvane {

namespace {

/// Hesitation words, longer forms before their shorter prefixes: the first match wins. Both the
/// leading removal and the removal after punctuation use this list in this order.
constexpr std::array<std::string_view, 12> fillers = {
    "えーっと", "えっと", "えーと", "えー", "ええと", "あのー",
    "あの",     "うーん", "うー",   "んー", "なんか", "まあ",
};

constexpr std::string_view maa = "まあ";
constexpr std::string_view maamaa = "まあまあ";

std::atomic<std::size_t> compilationCount{0};

/// The filler with ASCII pattern metacharacters escaped, for literal use inside a pattern.
std::string escapedForPattern(std::string_view literal) {
    std::string out;
    for (const char c : literal) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        throw std::logic_error("filler removal pattern does not compile: " + pattern);
    }
    return compiled;
}

/// The compiled patterns. RegexPattern is immutable and may be shared between threads; each call
/// makes its own RegexMatcher from it.
struct Patterns {
    /// "([、。！？!?]\s*)" + filler + "[、,\s　]*" for every filler, in list order.
    std::array<std::unique_ptr<icu::RegexPattern>, fillers.size()> afterPunctuation;
    std::unique_ptr<icu::RegexPattern> spaceRuns;        ///< "[ \t　]+"
    std::unique_ptr<icu::RegexPattern> spaceBeforePunct; ///< "\s+([、。！？!?])"
    std::unique_ptr<icu::RegexPattern> spaceAfterPunct;  ///< "([、。！？!?])\s+"
    icu::UnicodeString groupOne = icu::UnicodeString::fromUTF8("$1");
    icu::UnicodeString singleSpace = icu::UnicodeString::fromUTF8(" ");

    Patterns() {
        for (std::size_t i = 0; i < fillers.size(); ++i) {
            afterPunctuation[i] =
                compile("([、。！？!?]\\s*)" + escapedForPattern(fillers[i]) + "[、,\\s\u3000]*");
        }
        spaceRuns = compile("[ \\t\u3000]+");
        spaceBeforePunct = compile("\\s+([、。！？!?])");
        spaceAfterPunct = compile("([、。！？!?])\\s+");
        compilationCount.fetch_add(1, std::memory_order_relaxed);
    }
};

const Patterns& patterns() {
    static const Patterns compiled; // once per process; thread-safe initialisation
    return compiled;
}

/// Every non-overlapping match, left to right, replaced in one pass ("$1" inserts group 1).
icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& input,
                              const icu::UnicodeString& replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status) || !matcher) {
        throw std::runtime_error("filler removal: cannot create a regular-expression matcher");
    }
    icu::UnicodeString result = matcher->replaceAll(replacement, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("filler removal: regular-expression replacement failed");
    }
    return result;
}

/// True when the byte offset `at` of the UTF-8 text lies between two user-perceived characters,
/// that is, the character that starts there does not extend the one before it.
bool isCharacterBoundary(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return true;
    }
    std::size_t pos = at;
    const char32_t next = text::decodeUTF8(text, pos);
    const auto breakClass = u_getIntPropertyValue(static_cast<UChar32>(next), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return breakClass != U_GCB_EXTEND && breakClass != U_GCB_ZWJ && breakClass != U_GCB_SPACING_MARK;
}

/// Prefix comparison by whole characters: "あの" does not begin "あの\u3099…".
bool beginsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) && isCharacterBoundary(text, prefix.size());
}

/// Space, 、, ASCII comma, ideographic space, tab, line feed, carriage return.
std::string_view trimLeadingSeparators(std::string_view s) {
    constexpr std::string_view ideographicComma = "\u3001";
    constexpr std::string_view ideographicSpace = "\u3000";
    auto isASCIISeparator = [](char c) {
        return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r';
    };
    for (;;) {
        if (!s.empty() && isASCIISeparator(s.front())) {
            s.remove_prefix(1);
        } else if (s.starts_with(ideographicComma) || s.starts_with(ideographicSpace)) {
            s.remove_prefix(3);
        } else {
            break;
        }
    }
    for (;;) {
        if (!s.empty() && isASCIISeparator(s.back())) {
            s.remove_suffix(1);
        } else if (s.ends_with(ideographicComma) || s.ends_with(ideographicSpace)) {
            s.remove_suffix(3);
        } else {
            break;
        }
    }
    return s;
}

std::string removeLeadingFillers(std::string_view input) {
    // Views only, copied once at the end: a text of many fillers costs time in its length, not
    // its square.
    std::string_view text = input;
    for (;;) {
        text = text::trimmedWhitespaceAndNewlines(text);
        std::string_view match;
        for (const std::string_view filler : fillers) {
            if (filler == maa && beginsWith(text, maamaa)) {
                continue; // "まあまあ" is a word, not a filler
            }
            if (beginsWith(text, filler)) {
                match = filler;
                break;
            }
        }
        if (match.empty()) {
            return std::string(text);
        }
        text = trimLeadingSeparators(text.substr(match.size()));
    }
}

icu::UnicodeString removePunctuationBoundedFillers(icu::UnicodeString text) {
    const Patterns& p = patterns();
    for (const auto& pattern : p.afterPunctuation) {
        text = replaceAll(*pattern, text, p.groupOne);
    }
    return text;
}

icu::UnicodeString normalizeSpacingAndPunctuation(icu::UnicodeString text) {
    const Patterns& p = patterns();
    text = replaceAll(*p.spaceRuns, text, p.singleSpace);
    text = replaceAll(*p.spaceBeforePunct, text, p.groupOne);
    text = replaceAll(*p.spaceAfterPunct, text, p.groupOne);
    return text;
}

} // namespace

std::string FillerRemovalCleanupProvider::clean(const std::string& transcript,
                                                const std::string& /*prompt*/) const {
    return clean(std::string_view(transcript));
}

std::string FillerRemovalCleanupProvider::clean(std::string_view text) {
    const std::string withoutLeading = removeLeadingFillers(text::trimWhitespaceAndNewlines(text));
    icu::UnicodeString working = icu::UnicodeString::fromUTF8(withoutLeading);
    working = removePunctuationBoundedFillers(std::move(working));
    working = normalizeSpacingAndPunctuation(std::move(working));
    std::string out;
    working.toUTF8String(out);
    return text::trimWhitespaceAndNewlines(out);
}

std::size_t FillerRemovalCleanupProvider::patternCompilationCount() {
    return compilationCount.load(std::memory_order_relaxed);
}

} // namespace sorvane
