/*
 * Feeds small TAB-separated tables to Replacements::parse and checks what apply makes of a text,
 * so the cases double as the definition of the matching rules. One test covers the replaced text,
 * one the lines the parser drops and reports, and one a set of keys that share long prefixes. Each
 * case parses its own table, so nothing carries over from one to the next.
 */
#include "core/text/Replacements.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace sorvane;

namespace {

// The texts are C strings, so a case cannot hold a NUL byte.
struct Case {
    const char* name;
    const char* table;
    const char* input;
    const char* expected;
};

} // namespace

TEST(ReplacementsTest, Table) {
    const std::vector<Case> cases = {
        {"one word", "ソルベイン\tSorvane\n", "ソルベインを使う", "Sorvaneを使う"},
        {"every occurrence", "えーあい\tAI\n", "えーあいとえーあい", "AIとAI"},
        {"longest first", "東京\tTokyo\n東京都\tTokyo-to\n", "東京都と東京", "Tokyo-toとTokyo"},
        {"longest first whatever the order", "東京都\tTokyo-to\n東京\tTokyo\n", "東京都", "Tokyo-to"},
        {"overlap: the leftmost wins", "ab\tX\nbc\tY\n", "abc", "Xc"},
        {"overlap: the longer at the same start", "ab\tX\nabc\tY\n", "abcab", "YX"},
        {"no re-replacement of its own output", "a\tb\nb\tc\n", "ab", "bc"},
        {"a replacement containing its key", "AI\tAI（人工知能）\n", "AIとAI",
         "AI（人工知能）とAI（人工知能）"},
        {"a replacement that forms a key with what follows", "x\ty\nyz\tQ\n", "xz", "yz"},
        {"removal", "えー\t\n", "えーはい", "はい"},
        {"a later line wins", "a\t1\na\t2\n", "a", "2"},
        {"no partial characters", "\xE3\x81\x82\tA\n", "\xE3\x81\x82\xE3\x81\x84", "A\xE3\x81\x84"},
        {"comments and blank lines", "# mine\n\n#a\tZ\nb\tB\n", "#ab", "#aB"},
        {"CRLF", "a\tA\r\nb\tB\r\n", "ab", "AB"},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "a\tA\n",
         "a", "A"},
        {"blanks are part of the text", " a\t A \n", "x a", "x A "},
        {"no newline at the end", "a\tA", "a", "A"},
        {"empty table", "", "そのまま", "そのまま"},
        {"empty text", "a\tA\n", "", ""},
        {"invalid UTF-8 in the text passes through", "a\tA\n",
         "\xFF"
         "a\xE3\x81",
         "\xFF"
         "A\xE3\x81"},
    };
    for (const Case& c : cases) {
        // Matching resumes after the bytes it consumed: with ab→X and abc→Y, the text abcab takes
        // abc at byte 0 and ab at byte 3, giving YX.
        EXPECT_EQ(Replacements::parse(c.table).apply(c.input), c.expected) << c.name;
    }
}

TEST(ReplacementsTest, ReportsTheLinesItSkips) {
    // One byte over the limit, the smallest excess that must be refused.
    const std::string longKey(Replacements::maximumKeyBytes + 1, 'k');
    const Replacements table = Replacements::parse("ok\tOK\n"
                                                   "no tab here\n"
                                                   "\tempty key\n"
                                                   "a\tb\tc\n"
                                                   "\xFF\tx\n" +
                                                   longKey + "\tlong\n" + "# comment\n\n" + "b\tB\n");
    EXPECT_EQ(table.size(), 2u);
    // Line numbers count from 1. The comment and the blank line (7 and 8) are skipped without a
    // report but still count as lines.
    EXPECT_EQ(table.problems(), (std::vector<Replacements::Problem>{
                                    {2, "no TAB between the wrong and the right text"},
                                    {3, "the text to replace is empty"},
                                    {4, "more than one TAB"},
                                    {5, "not valid UTF-8"},
                                    {6, "the text to replace is longer than 256 bytes"},
                                }));
    EXPECT_EQ(table.apply("ok b " + longKey), "OK B " + longKey);
}

TEST(ReplacementsTest, APassIsLinearInTheTextsLength) {
    // Keys that nearly match everywhere: each position is tried against at most the longest key,
    // so a text of 20,000 characters costs at most 256 steps per character (no wall clock here:
    // the bound is the algorithm's; the benchmark measures speed).
    std::string tableText;
    std::string key;
    // Builds ab, aab and so on up to 200 times a before the b. In a text of nothing but a, a key
    // agrees up to its last byte and only then fails.
    for (int i = 0; i < 200; ++i) {
        key += 'a';
        tableText += key + "b\tX\n";
    }
    const Replacements table = Replacements::parse(tableText);
    const std::string text(20000, 'a');
    EXPECT_EQ(table.apply(text), text);
    // Shorter keys also end at this b, but the key with ten a starts leftmost and takes the whole
    // text.
    EXPECT_EQ(table.apply(std::string(10, 'a') + "b"), "X");
}
