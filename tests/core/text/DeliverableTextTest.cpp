/*
 * Pins down how text loses its escape sequences, control characters and invisible characters. One
 * table gives each input with two expected results, one that keeps line breaks as LF and one that
 * folds them into spaces, and a parameterised test runs every row through both functions. The
 * expected results are then fed to the predicates, so cleaning and detection are held to the same
 * rules. Two plain tests cover the predicates on raw input and the form that shows controls
 * instead of removing them.
 */
#include "core/text/DeliverableText.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace sorvane {
namespace {

struct Case {
    const char* name;
    std::string in;
    std::string deliverable;
    std::string forTerminal;
};

// Some literals are split because a hex escape takes in every hex digit after it: "\x07c" would be
// the single character 7C, not BEL and then c. The row with a NUL passes its length, 5, since the
// string would otherwise end at the NUL.
const Case cases[] = {
    // Clean texts come back byte for byte.
    {"japanese", "今日は晴れです。", "今日は晴れです。", "今日は晴れです。"},
    {"tab kept", "a\tb", "a\tb", "a\tb"},
    {"emoji family joined", "家族👨\u200d👩\u200d👧です", "家族👨\u200d👩\u200d👧です", "家族👨\u200d👩\u200d👧です"},
    {"rainbow flag", "🏳\ufe0f\u200d🌈", "🏳\ufe0f\u200d🌈", "🏳\ufe0f\u200d🌈"},
    {"skin tone then joiner", "👩🏽\u200d💻", "👩🏽\u200d💻", "👩🏽\u200d💻"},
    // Line breaks: kept (as LF) for windows, one space a run for terminals.
    {"line break", "touch first\ntouch second", "touch first\ntouch second", "touch first touch second"},
    {"run of breaks", "a\n\n\r\nb", "a\n\n\nb", "a b"},
    {"crlf is one break", "a\r\nb", "a\nb", "a b"},
    {"lone cr", "a\rb", "a\nb", "a b"},
    {"vt ff", "a\vb\fc", "a\nb\nc", "a b c"},
    {"unicode breaks", "a\u2028b\u2029c\u0085d", "a\nb\nc\nd", "a b c d"},
    // Escape sequences are removed whole.
    {"bracketed paste end", "touch MARK\x1b[201~\n#", "touch MARK\n#", "touch MARK #"},
    {"csi with parameters", "a\x1b[1;31mred\x1b[0m", "ared", "ared"},
    {"csi private", "a\x1b[?2004lb", "ab", "ab"},
    {"osc 52 clipboard bel", "x\x1b]52;c;ZWNobyBwd25lZA==\x07y", "xy", "xy"},
    {"osc title st", "x\x1b]0;owned\x1b\\y", "xy", "xy"},
    {"osc unterminated", "x\x1b]0;title and the rest", "x", "x"},
    {"dcs", "a\x1bP1$r\x1b\\b", "ab", "ab"},
    {"apc pm sos",
     "a\x1b_x\x1b\\b\x1b^y\x07"
     "c\x1bXz\x1b\\d",
     "abcd", "abcd"},
    {"two-byte escapes",
     "a\x1b"
     "7b\x1b"
     "cc\x1b(Bd",
     "abcd", "abcd"},
    {"lone escape at end", "ab\x1b", "ab", "ab"},
    {"c1 csi", "a\u009b201~b", "ab", "ab"},
    {"c1 osc", "a\u009d0;t\u009cb", "ab", "ab"},
    // Other controls and invisible characters.
    {"nul and bel",
     std::string("a\0b\x07"
                 "c",
                 5),
     "abc", "abc"},
    {"del and c1",
     "a\x7f"
     "b\u0085c\u0090",
     "ab\nc", "ab c"},
    {"backspace", "rm -rf /\b\b\b\bls", "rm -rf /ls", "rm -rf /ls"},
    {"bidi override", "abc\u202etxt.exe", "abctxt.exe", "abctxt.exe"},
    {"bidi isolates and marks", "\u2066a\u2069\u200eb\u200f\u061c", "ab", "ab"},
    {"zero width", "a\u200bb\u200cc\u2060d\ufeffe\u180ef", "abcdef", "abcdef"},
    {"stray joiner", "a\u200db", "ab", "ab"},
    {"joiner after emoji before letter", "👍\u200da", "👍a", "👍a"},
    {"malformed utf8",
     "a\xff"
     "b",
     "a\uFFFDb", "a\uFFFDb"},
};

class DeliverableTextCases : public ::testing::TestWithParam<Case> {};

TEST_P(DeliverableTextCases, MakesTheTextSafe) {
    const Case& c = GetParam();
    EXPECT_EQ(DeliverableText::make(c.in), c.deliverable);
    EXPECT_EQ(DeliverableText::forTerminal(c.in), c.forTerminal);
    // Safe texts stay as they are.
    EXPECT_EQ(DeliverableText::make(c.deliverable), c.deliverable);
    EXPECT_FALSE(DeliverableText::holdsControls(c.deliverable));
    EXPECT_FALSE(DeliverableText::holdsLineBreak(c.forTerminal));
}

// GoogleTest needs unique names made of letters, digits and underscores, so "csi private" becomes
// csi_private; two rows whose names differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(All, DeliverableTextCases, ::testing::ValuesIn(cases), [](const auto& param) {
    std::string name = param.param.name;
    for (char& ch : name) {
        // isalnum is undefined for negative values, which a plain char can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
});

TEST(DeliverableText, TellsControlsAndLineBreaks) {
    EXPECT_FALSE(DeliverableText::holdsControls("今日は\n晴れ\tです👨\u200d👩"));
    EXPECT_TRUE(DeliverableText::holdsControls("a\x1b[201~"));
    EXPECT_TRUE(DeliverableText::holdsControls("a\u202eb"));
    EXPECT_TRUE(DeliverableText::holdsControls("a\u200bb"));
    EXPECT_TRUE(DeliverableText::holdsControls(std::string("a\0b", 3)));
    EXPECT_FALSE(DeliverableText::holdsLineBreak("a\tb"));
    for (const char* broken : {"a\nb", "a\rb", "a\vb", "a\fb", "a\u0085b", "a\u2028b", "a\u2029b"}) {
        EXPECT_TRUE(DeliverableText::holdsLineBreak(broken)) << broken;
    }
}

TEST(DeliverableText, ShowsControlsVisiblyForTheTerminal) {
    EXPECT_EQ(DeliverableText::visiblyEscaped("今日は\n晴れ\tです"), "今日は\n晴れ\tです");
    // The sequence is not dropped as make would drop it: ESC becomes \e, BEL becomes \x07 and the
    // printable bytes between them stay readable.
    EXPECT_EQ(DeliverableText::visiblyEscaped("x\x1b]52;c;AAAA\x07y"), "x\\e]52;c;AAAA\\x07y");
    EXPECT_EQ(DeliverableText::visiblyEscaped("a\rb\u202ec\u200bd\u009be"),
              "a\\x0Db\\u{202E}c\\u{200B}d\\u{009B}e");
    EXPECT_EQ(DeliverableText::visiblyEscaped(std::string("\0\x7f", 2)), "\\x00\\x7F");
    EXPECT_EQ(DeliverableText::visiblyEscaped("👨\u200d👩"), "👨\u200d👩");
}

} // namespace
} // namespace sorvane
