/*
 * Reads a list of terms, builds a prompt sentence from those that fit, and recognises a transcript
 * that only echoes the prompt or the terms. parse fills terms_, which prompt and isPromptBleed
 * then only read. The prompt is measured in code points, whereas the echo test compares bytes,
 * after withoutSeparators has stripped both sides in the same way.
 */
#include "core/text/Vocabulary.h"

#include "core/util/Text.h"

#include <algorithm>
#include <unordered_set>

namespace sorvane {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view promptOpening = "今日の話題は、";
constexpr std::string_view promptSeparator = "、";
constexpr std::string_view promptClosing = "です。";

std::size_t codePoints(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        // Used only for its step: each call moves pos past one code point, so "です。" counts as 3
        // although it takes 9 bytes.
        text::decodeUTF8(utf8, pos);
        ++count;
    }
    return count;
}

bool holdsControlCharacters(std::string_view utf8) {
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t c = text::decodeUTF8(utf8, pos);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            return true;
        }
    }
    return false;
}

/// The text without white space and the punctuation a transcript or the prompt puts between
/// terms, so that "Sorvane、Groq。" and "Sorvane Groq" compare equal.
std::string withoutSeparators(std::string_view utf8) {
    constexpr std::u32string_view separators = U"、。，．,.!?！？・:：;；「」『』\"'()（）";
    std::string out;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const std::size_t start = pos;
        const char32_t c = text::decodeUTF8(utf8, pos);
        if (text::isWhitespaceOrNewline(c) || separators.find(c) != std::u32string_view::npos) {
            continue;
        }
        out.append(utf8.substr(start, pos - start));
    }
    return out;
}

} // namespace

Vocabulary Vocabulary::parse(std::string_view fileText) {
    Vocabulary vocabulary;
    if (fileText.substr(0, byteOrderMark.size()) == byteOrderMark) {
        fileText.remove_prefix(byteOrderMark.size());
    }
    std::unordered_set<std::string> seen;
    while (!fileText.empty()) {
        const std::size_t end = fileText.find('\n');
        const std::string_view line = fileText.substr(0, end);
        fileText.remove_prefix(end == std::string_view::npos ? fileText.size() : end + 1);
        if (!text::isValidUTF8(line)) {
            continue;
        }
        const std::string_view term = text::trimmedWhitespaceAndNewlines(line);
        // Control characters are looked for after trimming, when the CR of a CRLF line is already
        // gone; before it, every such line would be rejected. A TAB inside a term still rejects
        // the term.
        if (term.empty() || term.front() == '#' || holdsControlCharacters(term)) {
            continue;
        }
        // Repeats are compared byte for byte, so two spellings that differ only in case are both
        // kept.
        if (seen.insert(std::string(term)).second) {
            vocabulary.terms_.emplace_back(term);
        }
    }
    return vocabulary;
}

Vocabulary::Prompt Vocabulary::prompt(std::size_t maximumCharacters) const {
    Prompt prompt{"", 0, 0};
    const std::size_t frame = codePoints(promptOpening) + codePoints(promptClosing);
    std::size_t length = frame;
    std::string list;
    for (const std::string& term : terms_) {
        // The separator is charged from the second term on. The frame takes 10 characters, so
        // under a limit of 14 a first term of two makes 12, and a second of two would need three
        // more and ends the list.
        const std::size_t added = codePoints(term) + (prompt.termCount > 0 ? codePoints(promptSeparator) : 0);
        if (length + added > maximumCharacters) {
            break;
        }
        if (prompt.termCount > 0) {
            list += promptSeparator;
        }
        list += term;
        length += added;
        ++prompt.termCount;
    }
    // When not even the first term fits, the text stays empty and the count 0, rather than a
    // sentence with no terms in it.
    if (prompt.termCount > 0) {
        prompt.text = std::string(promptOpening) + list + std::string(promptClosing);
        prompt.characters = length;
    }
    return prompt;
}

bool Vocabulary::isPromptBleed(std::string_view transcript, std::string_view promptText) const {
    const std::string heard = withoutSeparators(transcript);
    // Blanks and punctuation alone are not an echo. Without this exit the term search below could
    // return true for them, as its start is marked reachable.
    if (heard.empty()) {
        return false;
    }
    if (!promptText.empty()) {
        const std::string whole = withoutSeparators(promptText);
        if (heard == whole) {
            return true;
        }
        // The list alone, without the sentence around it.
        const std::string opening = withoutSeparators(promptOpening);
        const std::string closing = withoutSeparators(promptClosing);
        // The size check keeps the subtraction from wrapping below zero and demands a list that is
        // not empty. The opening and closing are cut off by length alone, so promptText is
        // expected to have the form prompt() builds.
        if (whole.size() > opening.size() + closing.size() &&
            heard == whole.substr(opening.size(), whole.size() - opening.size() - closing.size())) {
            return true;
        }
    }
    // Nothing but terms: can the text be cut into terms? reachable[i]: heard[0, i) can.
    std::vector<std::string> keys;
    for (const std::string& term : terms_) {
        // A term made up of separators alone leaves an empty key, which could not cover any of the
        // text.
        if (std::string key = withoutSeparators(term); !key.empty()) {
            keys.push_back(std::move(key));
        }
    }
    if (keys.empty()) {
        return false;
    }
    std::vector<bool> reachable(heard.size() + 1, false);
    reachable[0] = true;
    // Tries every key at every reachable position instead of taking the longest. With the keys
    // "ab", "abc" and "cd", the text "abcd" marks 2 and 3, then 4 from 2; a longest-first cut
    // would stop at "d".
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (!reachable[i]) {
            continue;
        }
        for (const std::string& key : keys) {
            // compare looks at no more than what is left of heard, so a key that matches also fits
            // and the index below stays within reachable.
            if (heard.compare(i, key.size(), key) == 0) {
                reachable[i + key.size()] = true;
            }
        }
    }
    return reachable[heard.size()];
}

} // namespace sorvane
