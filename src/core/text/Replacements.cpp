/*
 * Loads pairs of wrong and right texts into a byte trie and rewrites a text with it in one pass.
 * parse cuts the file into lines and either inserts a pair or records a problem; insert and apply
 * both step through the trie with child. Nodes refer to each other and to the replacement strings
 * by index, with node 0 as the root, so the vectors can grow without breaking a link. apply
 * changes nothing in the table.
 */
#include "core/text/Replacements.h"

#include "core/util/Text.h"

#include <algorithm>

namespace sorvane {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

} // namespace

Replacements Replacements::parse(std::string_view fileText) {
    Replacements table;
    if (fileText.substr(0, byteOrderMark.size()) == byteOrderMark) {
        fileText.remove_prefix(byteOrderMark.size());
    }
    std::size_t lineNumber = 0;
    while (!fileText.empty()) {
        const std::size_t end = fileText.find('\n');
        std::string_view line = fileText.substr(0, end);
        // The line stays valid, because only the view moves and not the text under it. A last line
        // without LF takes the whole rest, since npos + 1 would wrap to 0 and the loop would not
        // end.
        fileText.remove_prefix(end == std::string_view::npos ? fileText.size() : end + 1);
        // Counted before any line is skipped, so a reported number also takes in the comment and
        // blank lines above it.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto problem = [&](std::string reason) {
            table.problems_.push_back(Problem{lineNumber, std::move(reason)});
        };
        if (!text::isValidUTF8(line)) {
            problem("not valid UTF-8");
            continue;
        }
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
            problem("no TAB between the wrong and the right text");
            continue;
        }
        const std::string_view wrong = line.substr(0, tab);
        const std::string_view right = line.substr(tab + 1);
        // Only the first failing check is reported: a line that begins with a TAB and holds a
        // second one is listed as having an empty text to replace.
        if (wrong.empty()) {
            problem("the text to replace is empty");
        } else if (right.find('\t') != std::string_view::npos) {
            problem("more than one TAB");
        } else if (wrong.size() > maximumKeyBytes) {
            problem("the text to replace is longer than " + std::to_string(maximumKeyBytes) + " bytes");
        } else {
            table.insert(wrong, std::string(right));
        }
    }
    return table;
}

// A binary search that needs the edges sorted by byte, an order insert keeps by placing each new
// edge at its lower bound. The search yields the first edge not below the byte, so equality still
// has to be checked.
std::size_t Replacements::child(std::size_t node, unsigned char byte) const {
    const auto& children = nodes_[node].children;
    const auto it = std::lower_bound(children.begin(), children.end(), byte,
                                     [](const auto& edge, unsigned char b) { return edge.first < b; });
    return it != children.end() && it->first == byte ? it->second : noNode;
}

void Replacements::insert(std::string_view wrong, std::string right) {
    std::size_t node = 0;
    for (const char c : wrong) {
        const auto byte = static_cast<unsigned char>(c);
        std::size_t next = child(node, byte);
        if (next == noNode) {
            next = nodes_.size();
            // The node is added before the reference to the children is taken: growing the vector
            // can move all nodes and would leave an earlier reference dangling.
            nodes_.emplace_back();
            auto& children = nodes_[node].children;
            const auto it =
                std::lower_bound(children.begin(), children.end(), byte,
                                 [](const auto& edge, unsigned char b) { return edge.first < b; });
            children.insert(it, {byte, next});
        }
        node = next;
    }
    // A new key takes a fresh slot and is counted. A repeated key overwrites its slot, so count_
    // is the number of keys and not of lines.
    if (nodes_[node].replacement == noNode) {
        nodes_[node].replacement = replacements_.size();
        replacements_.push_back(std::move(right));
        ++count_;
    } else {
        replacements_[nodes_[node].replacement] = std::move(right);
    }
}

std::string Replacements::apply(std::string_view text) const {
    if (empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The longest key starting here: walk the trie as far as the text allows.
        std::size_t node = 0;
        std::size_t matchLength = 0;
        std::size_t matchReplacement = noNode;
        for (std::size_t i = pos; i < text.size(); ++i) {
            node = child(node, static_cast<unsigned char>(text[i]));
            if (node == noNode) {
                break;
            }
            // Remembers the last complete key while the walk goes on. With the keys "ab" and
            // "abcd", the text "abcx" runs as far as "c", falls back to "ab" and resumes at "c".
            if (nodes_[node].replacement != noNode) {
                matchLength = i + 1 - pos;
                matchReplacement = nodes_[node].replacement;
            }
        }
        if (matchReplacement != noNode) {
            out += replacements_[matchReplacement];
            // Moves on by at least one byte, because parse rejects empty keys and the root
            // therefore never holds a replacement.
            pos += matchLength;
            continue;
        }
        // No key starts here: copy one character (a key never starts inside one).
        const std::size_t start = pos;
        // Called only to move pos past the character; the original bytes are then copied, not the
        // decoded value.
        text::decodeUTF8(text, pos);
        out.append(text.substr(start, pos - start));
    }
    return out;
}

} // namespace sorvane
