#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// The user's own corrections of words the transcription gets wrong, read from `replacements.tsv`:
///
///     # comment
///     えーあい<TAB>AI
///     ソルベイン<TAB>Sorvane
///
/// Applied in one pass from left to right: at each position the longest listed text that starts
/// there is replaced; what a replacement wrote is never looked at again. The cost is linear in the
/// text's length (each position is matched against at most `maximumKeyBytes` bytes).
class Replacements {
public:
    /// Longer keys are ignored: nobody dictates a paragraph to have it replaced, and the bound
    /// keeps a pass linear.
    static constexpr std::size_t maximumKeyBytes = 256;

    /// One line of the file that was not used, with its 1-based number and why.
    struct Problem {
        std::size_t line;
        std::string reason;
        friend bool operator==(const Problem&, const Problem&) = default;
    };

    Replacements() = default;

    /// Reads the file's text. Lines end with LF or CRLF; a UTF-8 byte-order mark is skipped; blank
    /// lines and lines whose first character is '#' are ignored. Every other line is
    /// `wrong<TAB>right`, both taken as written (no trimming); `right` may be empty (the text is
    /// removed) but must not hold another TAB. A line that repeats an earlier `wrong` replaces it.
    /// Lines that are not valid UTF-8, have no TAB, an empty `wrong`, more than one TAB or a
    /// `wrong` longer than maximumKeyBytes are skipped and reported in `problems()`.
    static Replacements parse(std::string_view fileText);

    /// The text with every replacement applied as described above. Invalid UTF-8 passes through.
    std::string apply(std::string_view text) const;

    bool empty() const { return count_ == 0; }
    /// Number of distinct `wrong` texts.
    std::size_t size() const { return count_; }
    const std::vector<Problem>& problems() const { return problems_; }

private:
    static constexpr std::size_t noNode = static_cast<std::size_t>(-1);

    /// A byte trie: the children of a node are a sorted run of edges.
    struct Node {
        std::vector<std::pair<unsigned char, std::size_t>> children;
        std::size_t replacement = noNode; ///< index into replacements_, or noNode
    };

    void insert(std::string_view wrong, std::string right);
    std::size_t child(std::size_t node, unsigned char byte) const;

    std::vector<Node> nodes_{Node{}};
    std::vector<std::string> replacements_;
    std::size_t count_ = 0;
    std::vector<Problem> problems_;
};

} // namespace sorvane
