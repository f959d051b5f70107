#include "core/util/Text.h"

#include <gtest/gtest.h>

using namespace sorvane;

TEST(TextTest, TrimRemovesEveryWhitespaceAndNewlineKindAtBothEndsOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" a ", "a"},
        {"\u3000\t\n\r\v\f語\u3000", "語"},
        {"\u00A0\u2003\u0085\u2028\u2029x\u205F", "x"},
        {" a b\nc ", "a b\nc"}, // inner characters stay
        {"a\u3000\u3000b", "a\u3000\u3000b"},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"}, // zero-width space is not a separator
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimWhitespaceAndNewlines(c.input), c.expected) << c.input;
    }
}

TEST(TextTest, TrimLeavesInvalidUTF8Alone) {
    // The end is read backwards: an invalid byte or a cut sequence there is a character of its
    // own, never white space, and never hides the white space before it from the start.
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {" \xFF\xFE ", "\xFF\xFE"},
        {"a \x80", "a \x80"},                       // a stray continuation byte at the end
        {"a\xE3\x80", "a\xE3\x80"},                 // ideographic space cut short
        {"a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80"}, // one continuation byte too many
        {"\xF0\xE3\x80\x80", "\xF0"},               // a bad lead byte, then a whole space
        {"a\xC2\x85\xC2", "a\xC2\x85\xC2"},         // next line, then a cut lead byte
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimWhitespaceAndNewlines(c.input), c.expected);
        const std::string_view view = text::trimmedWhitespaceAndNewlines(c.input);
        EXPECT_EQ(view, c.expected);
        EXPECT_TRUE(view.empty() ||
                    (view.data() >= c.input.data() && view.data() < c.input.data() + c.input.size()));
    }
}

TEST(TextTest, GraphemeCountCountsUserPerceivedCharacters) {
    EXPECT_EQ(text::graphemeCount(""), 0u);
    EXPECT_EQ(text::graphemeCount("abc"), 3u);
    EXPECT_EQ(text::graphemeCount("今日は晴れ"), 5u);
    EXPECT_EQ(text::graphemeCount("か\u3099"), 1u);           // kana + combining mark
    EXPECT_EQ(text::graphemeCount("👨‍👩‍👧"), 1u); // ZWJ sequence
    EXPECT_EQ(text::graphemeCount("\r\n"), 1u);
}

TEST(TextTest, GraphemePrefixCutsBetweenUserPerceivedCharacters) {
    struct Case {
        std::string input;
        std::size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"今日は晴れ", 5, "今日は晴れ"},
        {"今日は晴れ", 2, "今日"},
        {"か\u3099き", 1, "か\u3099"},                       // the combining mark stays with its kana
        {"👨‍👩‍👧👍", 1, "👨‍👩‍👧"}, // a ZWJ sequence is one character
        {"a\r\nb", 2, "a\r\n"},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::graphemePrefix(c.input, c.count), c.expected) << c.input << " " << c.count;
    }
}

TEST(TextTest, GraphemePrefixLeavesAShortMalformedTextAlone) {
    EXPECT_EQ(text::graphemePrefix("\xFF\xFE"
                                   "ab",
                                   10),
              "\xFF\xFE"
              "ab");
}

TEST(TextTest, ValidUTF8) {
    EXPECT_TRUE(text::isValidUTF8("日本語 ok"));
    EXPECT_TRUE(text::isValidUTF8("\xEF\xBF\xBD"));
    EXPECT_FALSE(text::isValidUTF8("\xC3"));
    EXPECT_FALSE(text::isValidUTF8("\xED\xA0\x80")); // surrogate
    EXPECT_FALSE(text::isValidUTF8("\xC0\xAF"));     // overlong
}

TEST(TextTest, FormatFollowsPrintfRounding) {
    EXPECT_EQ(text::format("gap=%.0fms", 299.6), "gap=300ms");
    EXPECT_EQ(text::format("%.3f %s", 0.25, text::boolText(true)), "0.250 true");
}
