// The fcitx5 module's decisions that need no fcitx5: which texts it commits, what of an open
// composition goes before the text, and the context identifiers on the bus.

#include "CommitRules.h"

#include "core/delivery/InputMethodCommitProtocol.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sorvane::fcitx5 {
namespace {

namespace Protocol = InputMethodCommitProtocol;

TEST(CommitRulesTest, TakesNonEmptyUTF8WithTabsAndLineFeedsAndRefusesEverythingElse) {
    struct Case {
        const char* name;
        // A std::string and not a C string, so that the NUL case can carry all three bytes of
        // "a\0b"; a plain literal would end at the "a".
        std::string text;
        // noReason stands for a text that is taken; the other values say why one is refused.
        const char* reason;
    };
    // Several cases sit on either side of a limit: F4 8F BF BF is U+10FFFF and passes, F4 90 80 80
    // would be U+110000 and is refused; "~" (7E) passes, DEL (7F) does not; C2 A0 passes as the
    // first code point after the C1 controls.
    const std::vector<Case> cases = {
        {"Japanese", "今日は晴れです。", Protocol::noReason},
        {"ASCII", "hello, world", Protocol::noReason},
        {"tab and line feed", "一\t二\n三", Protocol::noReason},
        {"four-byte emoji", "\xF0\x9F\x98\x80", Protocol::noReason},
        {"last code point", "\xF4\x8F\xBF\xBF", Protocol::noReason},
        {"no-break space and DEL's neighbour", "\xC2\xA0~", Protocol::noReason},
        {"empty", "", Protocol::emptyText},
        {"NUL", std::string("a\0b", 3), Protocol::unsafeText},
        {"escape sequence", "a\x1b[31mb", Protocol::unsafeText},
        {"carriage return", "a\rb", Protocol::unsafeText},
        {"DEL", "a\x7f", Protocol::unsafeText},
        {"C1 control U+0085", "a\xC2\x85", Protocol::unsafeText},
        {"C1 CSI U+009B", "x\xC2\x9Bm", Protocol::unsafeText},
        {"lone continuation byte", "a\x80", Protocol::unsafeText},
        {"truncated sequence", "\xE3\x81", Protocol::unsafeText},
        {"overlong slash", "\xC0\xAF", Protocol::unsafeText},
        {"overlong NUL in three bytes", "\xE0\x80\x80", Protocol::unsafeText},
        {"surrogate", "\xED\xA0\x80", Protocol::unsafeText},
        {"above U+10FFFF", "\xF4\x90\x80\x80", Protocol::unsafeText},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", Protocol::unsafeText},
    };
    for (const Case& c : cases) {
        // Compares the characters, not the pointers, so equal reasons match wherever they are
        // stored.
        EXPECT_STREQ(textRefusal(c.text), c.reason) << c.name;
    }
}

TEST(CommitRulesTest, TheCompositionLeavesOutTheEnginesTrailingHintAndDoNotCommitSegments) {
    struct Case {
        const char* name;
        // The flags after each text are, in order, whether the segment is formatted and whether it
        // must not be committed.
        std::vector<PreeditSegment> segments;
        std::string expected;
    };
    // Do-not-commit segments drop out, then the text runs up to the last formatted segment left.
    // "今日" is unformatted but stays because "は" and "いい" follow it, while the " " after them goes.
    // With nothing formatted there is no such end, so "nihao " keeps its space.
    const std::vector<Case> cases = {
        {"nothing open", {}, ""},
        {"mozc in a client that shows its preedit", {{"きょう", true, false}}, "きょう"},
        // mozc draws the preedit itself for a client without one: the composition, then " " and
        // "[Tabキーで選択]" unformatted.
        {"mozc's hint after the composition",
         {{"きょう", true, false}, {" ", false, false}, {"[Tabキーで選択]", false, false}},
         "きょう"},
        {"a converted segment and the rest",
         {{"今日", false, false}, {"は", true, false}, {"いい", true, false}, {" ", false, false}},
         "今日はいい"},
        {"an unformatted composition is taken whole",
         {{"nihao", false, false}, {" ", false, false}},
         "nihao "},
        {"do-not-commit segments never",
         {{"ab", true, false}, {"(hint)", true, true}, {"cd", false, true}},
         "ab"},
        {"a formatted do-not-commit segment ends nothing", {{"ab", false, false}, {"[x]", true, true}}, "ab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compositionText(c.segments), c.expected) << c.name;
    }
}

TEST(CommitRulesTest, ContextIdentifiersAre32HexDigitsAndReadBack) {
    ContextUUID uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Gives 16 different bytes, so a swapped order shows. The last is 15 * 17 + 5 = 260, which
        // the cast wraps to 04; like the first, 05, it needs its leading zero in the identifier.
        uuid[i] = static_cast<std::uint8_t>(i * 17 + 5);
    }
    const std::string identifier = contextIdentifier(uuid);
    EXPECT_EQ(identifier, "05162738495a6b7c8d9eafc0d1e2f304");
    EXPECT_EQ(parseContextIdentifier(identifier), uuid);
    // Identifiers are written in lower case but read in either.
    EXPECT_EQ(parseContextIdentifier("05162738495A6B7C8D9EAFC0D1E2F304"), uuid);
    // In turn: empty, 31 digits, 33 digits, a non-hex "g" in the last place, and the right digits
    // with dashes.
    for (const char* malformed :
         {"", "05162738495a6b7c8d9eafc0d1e2f30", "05162738495a6b7c8d9eafc0d1e2f3045",
          "05162738495a6b7c8d9eafc0d1e2f30g", "05162738-495a-6b7c-8d9e-afc0d1e2f304"}) {
        EXPECT_EQ(parseContextIdentifier(malformed), std::nullopt) << malformed;
    }
}

} // namespace
} // namespace sorvane::fcitx5
