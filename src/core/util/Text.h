#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace sorvane::text {

/// True for the characters that trimming removes: every Unicode space separator (category Zs,
/// U+3000 included), tab, U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isWhitespaceOrNewline(char32_t c);

/// Removes leading and trailing white space and line breaks (see isWhitespaceOrNewline).
/// Inner characters are never touched. Invalid UTF-8 is left as it is.
std::string trimWhitespaceAndNewlines(std::string_view s);
/// The same as a view into `s`, in time proportional to what is removed (the end is read
/// backwards).
std::string_view trimmedWhitespaceAndNewlines(std::string_view s);

/// Number of user-perceived characters (extended grapheme clusters) of a UTF-8 text.
std::size_t graphemeCount(std::string_view utf8);

/// The first `count` user-perceived characters of a UTF-8 text; the whole text, unchanged, when it
/// has no more than that. Malformed bytes in a shortened text come out as U+FFFD.
std::string graphemePrefix(std::string_view utf8, std::size_t count);

/// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

/// Decodes one code point at `pos`, advancing it; returns U+FFFD and advances one byte on
/// malformed input.
char32_t decodeUTF8(std::string_view s, std::size_t& pos);

/// Appends the UTF-8 form of the code point `c`.
void appendUTF8(std::string& out, char32_t c);

/// `s` with the ASCII letters A to Z lowered (window classes, key names); other bytes unchanged.
inline std::string asciiLowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

/// `s` without the spaces and tabs around it (the items of a comma-separated setting).
inline std::string_view trimmedBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

/// "true" / "false", the way log lines write booleans.
inline const char* boolText(bool b) {
    return b ? "true" : "false";
}

/// The parts joined, the way log lines are put together.
inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view part : parts) {
        joined.append(part);
    }
    return joined;
}

/// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace sorvane::text
