#pragma once

#include <string>
#include <string_view>

/// What a text from a server (the speech recogniser, the chat cleanup) may hold once it reaches a
/// window, a terminal or the command line's output. A recogniser that hallucinates, a compromised
/// or misconfigured server or a chat model could otherwise type a command and its line end into a
/// shell, end a terminal's bracketed paste early, or rewrite the terminal's title or clipboard.
namespace sorvane::DeliverableText {

/// True for the characters that end a line: LF, VT, FF, CR, U+0085, U+2028 and U+2029.
bool isLineBreak(char32_t c);

/// `text` made safe to deliver anywhere:
/// - every escape sequence is removed whole: ESC with what follows it (a control sequence up to
///   its final byte; an operating-system command, device control, privacy or application string
///   up to its terminator BEL or ST, or to the end of the text when it has none; any other escape
///   with its intermediate and final bytes), and likewise the sequences the C1 introducers U+009B,
///   U+009D, U+0090, U+0098, U+009E and U+009F begin;
/// - the other C0 controls but tab and the line breaks, DEL and the C1 controls are removed;
/// - the bidirectional controls (U+202A–U+202E, U+2066–U+2069, U+200E, U+200F, U+061C) and the
///   zero-width characters (U+200B, U+200C, U+2060, U+FEFF, U+180E, and U+200D except where it
///   joins an emoji sequence) are removed;
/// - each line break (CR LF counting as one) becomes LF;
/// - malformed UTF-8 becomes U+FFFD.
/// Everything else is kept as it is: a clean text comes back byte for byte.
std::string make(std::string_view text);

/// `make(text)` for a terminal, where a line break runs the line before it: each run of line
/// breaks becomes one space.
std::string forTerminal(std::string_view text);

/// Whether `make` would remove anything of `text` (line breaks are not counted: they are kept).
bool holdsControls(std::string_view text);
/// Whether `text` holds a line break (see isLineBreak).
bool holdsLineBreak(std::string_view text);

/// `text` for the command line's output to a terminal: what `make` would remove is shown instead,
/// as "\e" for ESC, "\xHH" for the other C0 controls and DEL, "\u{HHHH}" for the C1, bidirectional
/// and zero-width characters, and the line breaks other than LF (CR would write over the line);
/// LF and tab are kept, malformed UTF-8 is U+FFFD.
std::string visiblyEscaped(std::string_view text);

} // namespace sorvane::DeliverableText
