/*
 * Checks the order in which user rules act on a transcript: the wrapped cleanup provider runs
 * first, then the replacements, then the writing style. It also checks that default rules do
 * nothing.
 */
#include "core/text/UserTextRules.h"

#include "core/pipeline/FillerRemovalCleanupProvider.h"

#include <gtest/gtest.h>
#include <memory>

using namespace sorvane;

TEST(UserTextRulesTest, RunAfterTheCleanupReplacementsBeforeTheStyle) {
    UserTextRules rules;
    // The えーと entry is a tripwire: if replacements ran before the filler removal, NG would show up
    // in the result.
    rules.replacements = Replacements::parse("そるべいん\tＳｏｒｖａｎｅ\nえーと\tNG\n");
    rules.style.asciiWidth = WritingStyle::ASCIIWidth::half;
    rules.style.punctuation = WritingStyle::Punctuation::touten;
    const UserTextRulesCleanupProvider provider(std::make_unique<FillerRemovalCleanupProvider>(), rules);
    EXPECT_EQ(provider.id(), "rule-based-filler-removal");
    // The filler is gone before the replacements see it; the replacement's full-width letters are
    // styled afterwards.
    EXPECT_EQ(provider.clean("えーと、そるべいんを使います.", ""), "Sorvaneを使います。");
}

TEST(UserTextRulesTest, EmptyRulesChangeNothing) {
    const UserTextRules rules;
    EXPECT_TRUE(rules.leavesTextUnchanged());
    // The text holds ASCII marks, full-width letters and a kanji number, each of which some style
    // setting would change.
    EXPECT_EQ(rules.apply("はい, ＡＩ 三人."), "はい, ＡＩ 三人.");
    UserTextRules some;
    some.style.numbers = WritingStyle::Numbers::digits;
    EXPECT_FALSE(some.leavesTextUnchanged());
}
