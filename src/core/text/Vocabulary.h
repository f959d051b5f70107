#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// The user's own words, read from `vocabulary.txt` (one term per line, '#' starts a comment
/// line), and the transcription prompt made of them. Whisper copies the spelling and punctuation
/// of its prompt, so the prompt is a short Japanese sentence that lists the terms.
class Vocabulary {
public:
    /// The service reads at most 224 tokens of prompt. Tokens are counted as characters (code
    /// points), an upper bound for Japanese text and for Latin words alike.
    static constexpr std::size_t maximumPromptCharacters = 224;

    Vocabulary() = default;

    /// Reads the file's text: LF or CRLF lines, a UTF-8 byte-order mark skipped, each line
    /// trimmed; blank lines, lines starting with '#', lines that are not valid UTF-8 or hold
    /// control characters are ignored, and so is a term that repeats an earlier one.
    static Vocabulary parse(std::string_view fileText);

    const std::vector<std::string>& terms() const { return terms_; }
    bool empty() const { return terms_.empty(); }

    /// The prompt and how many terms it holds.
    struct Prompt {
        std::string text;       ///< empty when there are no terms
        std::size_t termCount;  ///< terms in the prompt; fewer than terms().size() when it was cut
        std::size_t characters; ///< its length in code points
    };
    /// "今日の話題は、A、B、Cです。" with as many terms, in file order, as fit in
    /// `maximumCharacters`: the prompt is cut between two terms, never inside one; a term that
    /// alone would not fit ends the list.
    Prompt prompt(std::size_t maximumCharacters = maximumPromptCharacters) const;

    /// True when `transcript` is prompt bleed: with punctuation and blanks set aside, it is the
    /// prompt itself (or its list of terms), or nothing but vocabulary terms one after another.
    /// Only the text is looked at; the caller decides whether the audio was quiet.
    bool isPromptBleed(std::string_view transcript, std::string_view promptText) const;

private:
    std::vector<std::string> terms_;
};

} // namespace sorvane
