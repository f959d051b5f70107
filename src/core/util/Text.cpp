/*
 * Decodes, checks, trims, measures and formats UTF-8 text. Validation and trimming both step
 * through bytes with one strict decoder, which moves a caller's position forward by at least one
 * byte per call, so their loops end even on malformed input. User-perceived characters are counted
 * and cut by ICU on a UTF-16 copy of the text, so the positions found there are UTF-16 offsets and
 * not byte offsets. No state is kept between calls.
 */
#include "core/util/Text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace sorvane::text {

bool isWhitespaceOrNewline(char32_t c) {
    // Tab and the line breaks are control characters or line and paragraph separators, not space
    // separators, so the category test below would miss them.
    if (c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
        return true;
    }
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// `pos` must be below `s.size()`, as the first byte is read unchecked. The lead byte gives the
// length and its own payload bits, then each continuation byte adds six: E2 82 AC goes 0x2, 0x82,
// 0x20AC. `pos` moves past the whole sequence only once every check has passed.
char32_t decodeUTF8(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            // Stepping over the lead byte alone lets the next call read the offending byte afresh:
            // in E2 41 the `A` survives.
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 would give 0, below 0x80. Surrogates and values above
    // 0x10FFFF are not characters either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

// The reverse of decodeUTF8: 0x20AC is below 0x10000, so it is written as E2, 82, AC.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        // Every decoding error advances one byte, so an advance of three can only be EF BF BD.
        if (decodeUTF8(bytes, pos) == 0xFFFD) {
            // U+FFFD itself is valid when it was spelled out as its three bytes.
            if (pos - start != 3) {
                return false;
            }
        }
    }
    return true;
}

// The result points into `s` and must not outlive it. Text that is all white space leaves `begin`
// at the end, so the backward loop is skipped and the view is empty.
std::string_view trimmedWhitespaceAndNewlines(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!isWhitespaceOrNewline(decodeUTF8(s, next))) {
            break;
        }
        begin = next;
    }
    // Backwards: the last character starts at the last byte that is not a continuation byte
    // (a reader going forwards starts a character there too, since a valid sequence only
    // spans continuation bytes and an invalid byte is a character of its own). It is white space
    // only when it decodes to white space and ends exactly at the end.
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // At most four bytes are looked at, the longest sequence. For 61 E3 80 80, `start` goes
        // from 3 to 1, U+3000 is decoded up to 4, and `end` becomes 1.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t next = start;
        // In 61 20 80 the space decodes but ends at 2, not 3, so the stray byte and the space
        // before it both stay.
        if (!isWhitespaceOrNewline(decodeUTF8(s, next)) || next != end) {
            break;
        }
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
    return std::string(trimmedWhitespaceAndNewlines(s));
}

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) {
        return 0;
    }
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without an iterator code points are counted instead, so `e` with a combining accent
        // counts as two.
        return static_cast<std::size_t>(text.countChar32());
    }
    it->setText(text);
    std::size_t count = 0;
    // The first next() gives the end of the first cluster, not position 0, so each boundary stands
    // for one character.
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
        ++count;
    }
    return count;
}

// Walks `count` cluster boundaries and cuts at the last one reached; a `count` of 0 leaves `end`
// at 0 and gives an empty string.
std::string graphemePrefix(std::string_view utf8, std::size_t count) {
    if (utf8.size() <= count) {
        return std::string(utf8); // no more bytes than characters wanted: nothing to cut
    }
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    int32_t end = 0;
    if (U_FAILURE(status) || !it) {
        // The count is capped before the cast, as a larger one would not fit ICU's 32-bit index.
        end = text.moveIndex32(0, static_cast<int32_t>(std::min<std::size_t>(count, INT32_MAX)));
    } else {
        it->setText(text);
        std::size_t seen = 0;
        for (int32_t p = it->next(); p != icu::BreakIterator::DONE && seen < count; p = it->next()) {
            ++seen;
            end = p;
        }
    }
    // Nothing to cut: the original bytes are returned, not the UTF-16 copy, in which malformed
    // bytes have already become U+FFFD.
    if (end >= text.length()) {
        return std::string(utf8);
    }
    std::string out;
    text.tempSubString(0, end).toUTF8String(out);
    return out;
}

// Formats twice, first to measure and then to write. An empty result or a formatting error (`n` of
// 0 or less) gives an empty string.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and `args` stays fresh for
    // the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        // The extra byte is for the terminator, which lands on the one the string already keeps
        // after its last character.
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    }
    va_end(args);
    return out;
}

} // namespace sorvane::text
