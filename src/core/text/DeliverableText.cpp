#include "core/text/DeliverableText.h"

#include "core/util/Text.h"

#include <cstddef>
#include <unicode/uchar.h>
#include <vector>

namespace sorvane::DeliverableText {

namespace {

constexpr char32_t escape = 0x1B;
constexpr char32_t bell = 0x07;
constexpr char32_t zeroWidthJoiner = 0x200D;
constexpr char32_t variationSelector16 = 0xFE0F;

std::vector<char32_t> codePoints(std::string_view utf8) {
    std::vector<char32_t> out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        out.push_back(text::decodeUTF8(utf8, pos));
    }
    return out;
}

bool isBidirectionalControl(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
}

bool isZeroWidth(char32_t c) {
    return c == 0x200B || c == 0x200C || c == zeroWidthJoiner || c == 0x2060 || c == 0xFEFF || c == 0x180E;
}

/// A control or invisible character that is dropped wherever it stands (line breaks and tab are
/// not: they are text).
bool isRemoved(char32_t c) {
    if (c == U'\t' || isLineBreak(c)) {
        return false;
    }
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || isBidirectionalControl(c) || isZeroWidth(c);
}

bool isPictographic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) != 0;
}

/// A zero-width joiner between two parts of one emoji (👨‍👩‍👧, 🏳️‍🌈): the emoji is one
/// picture only with it.
bool joinsEmoji(char32_t before, char32_t after) {
    const bool emojiBefore = isPictographic(before) || before == variationSelector16 ||
                             u_hasBinaryProperty(static_cast<UChar32>(before), UCHAR_EMOJI_MODIFIER) != 0;
    return emojiBefore && isPictographic(after);
}

/// The end of the escape or control sequence that begins at `start` (ESC or a C1 introducer), the
/// index just past its last character.
std::size_t sequenceEnd(const std::vector<char32_t>& cps, std::size_t start) {
    const std::size_t n = cps.size();
    std::size_t i = start + 1;
    char32_t kind = cps[start];
    if (kind == escape) {
        if (i >= n) {
            return i;
        }
        switch (cps[i]) {
        case U'[':
            kind = 0x9B;
            break;
        case U']':
            kind = 0x9D;
            break;
        case U'P':
            kind = 0x90;
            break;
        case U'X':
            kind = 0x98;
            break;
        case U'^':
            kind = 0x9E;
            break;
        case U'_':
            kind = 0x9F;
            break;
        default:
            // An escape sequence of its own: intermediate bytes, then one final byte.
            while (i < n && cps[i] >= 0x20 && cps[i] <= 0x2F) {
                ++i;
            }
            if (i < n && cps[i] >= 0x30 && cps[i] <= 0x7E) {
                ++i;
            }
            return i;
        }
        ++i;
    }
    switch (kind) {
    case 0x9B: // control sequence: parameter and intermediate bytes, then the final byte
        while (i < n && cps[i] >= 0x30 && cps[i] <= 0x3F) {
            ++i;
        }
        while (i < n && cps[i] >= 0x20 && cps[i] <= 0x2F) {
            ++i;
        }
        if (i < n && cps[i] >= 0x40 && cps[i] <= 0x7E) {
            ++i;
        }
        return i;
    case 0x9D:
    case 0x90:
    case 0x98:
    case 0x9E:
    case 0x9F: // a string, up to its terminator (BEL, ST as ESC \ or U+009C) or the end
        for (; i < n; ++i) {
            if (cps[i] == bell || cps[i] == 0x9C) {
                return i + 1;
            }
            if (cps[i] == escape && i + 1 < n && cps[i + 1] == U'\\') {
                return i + 2;
            }
        }
        return n;
    default:
        return start + 1; // any other C1 control stands alone
    }
}

bool beginsSequence(char32_t c) {
    return c == escape || c == 0x9B || c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F;
}

/// Walks the text the way `make` reads it: `keep` gets each character that stays (line breaks as
/// they stand), `removed` each one that does not.
template <typename Keep, typename Removed>
void walk(const std::vector<char32_t>& cps, Keep keep, Removed removed) {
    char32_t lastKept = 0;
    for (std::size_t i = 0; i < cps.size();) {
        const char32_t c = cps[i];
        if (beginsSequence(c)) {
            const std::size_t end = sequenceEnd(cps, i);
            for (; i < end; ++i) {
                removed(cps[i]);
            }
            continue;
        }
        if (c == zeroWidthJoiner && i + 1 < cps.size() && joinsEmoji(lastKept, cps[i + 1])) {
            keep(c);
            lastKept = c;
            ++i;
            continue;
        }
        if (isRemoved(c)) {
            removed(c);
            ++i;
            continue;
        }
        keep(c);
        lastKept = c;
        ++i;
    }
}

} // namespace

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string make(std::string_view text) {
    const std::vector<char32_t> cps = codePoints(text);
    std::string out;
    out.reserve(text.size());
    bool afterCarriageReturn = false;
    walk(
        cps,
        [&](char32_t c) {
            if (c == U'\n' && afterCarriageReturn) {
                afterCarriageReturn = false;
                return; // CR LF is one line break
            }
            afterCarriageReturn = c == U'\r';
            text::appendUTF8(out, isLineBreak(c) ? U'\n' : c);
        },
        [](char32_t) {});
    return out;
}

std::string forTerminal(std::string_view text) {
    const std::string deliverable = make(text);
    std::string out;
    out.reserve(deliverable.size());
    bool inLineBreaks = false;
    for (const char c : deliverable) {
        if (c == '\n') {
            if (!inLineBreaks) {
                out += ' ';
            }
            inLineBreaks = true;
        } else {
            out += c;
            inLineBreaks = false;
        }
    }
    return out;
}

bool holdsControls(std::string_view text) {
    bool found = false;
    walk(
        codePoints(text), [](char32_t) {}, [&](char32_t) { found = true; });
    return found;
}

bool holdsLineBreak(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (isLineBreak(text::decodeUTF8(text, pos))) {
            return true;
        }
    }
    return false;
}

std::string visiblyEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto shown = [&](char32_t c) {
        if (c == escape) {
            out += "\\e";
        } else if (c < 0x20 || c == 0x7F) {
            out += text::format("\\x%02X", static_cast<unsigned>(c));
        } else {
            out += text::format("\\u{%04X}", static_cast<unsigned>(c));
        }
    };
    walk(
        codePoints(text),
        [&](char32_t c) {
            // A line break other than LF moves the cursor without starting a line (CR writes over
            // the line), so it is shown too.
            if (isLineBreak(c) && c != U'\n') {
                shown(c);
            } else {
                text::appendUTF8(out, c);
            }
        },
        [&](char32_t c) {
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || isBidirectionalControl(c) || isZeroWidth(c)) {
                shown(c);
            } else {
                text::appendUTF8(out, c); // printable, inside an escape sequence
            }
        });
    return out;
}

} // namespace sorvane::DeliverableText
