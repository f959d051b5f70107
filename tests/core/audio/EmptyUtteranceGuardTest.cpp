/*
 * Checks the two decisions the guard makes about a recording: whether its measured activity is too
 * short or too quiet to transcribe, and whether a finished transcript is a stock phrase to drop
 * because the recording was quiet. The first looks at duration, RMS and peak; the second at the
 * text and the RMS. The tests pin the thresholds, the strict comparisons at each limit, and how
 * text is normalised before it is compared with the phrases.
 */
#include "core/audio/EmptyUtteranceGuard.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace sorvane;

namespace {

AudioActivitySummary activity(double duration, double rms, double peak) {
    return {duration, rms, peak};
}

// The tests prove that each of these strings is suppressed, not that the guard knows no others. A
// phrase added to the guard has to be added here as well to be covered.
const std::vector<std::string> hallucinations = {
    "ありがとうございました",
    "ありがとうございます",
    "ご視聴ありがとうございました",
    "ご視聴ありがとうございます",
    "ご清聴ありがとうございました",
    "ご清聴ありがとうございます",
    "ご覧いただきありがとうございました",
    "最後までご覧いただきありがとうございました",
    "最後までご視聴ありがとうございました",
    "本日もありがとうございました",
    "お疲れ様でした",
    "お疲れ様です",
    "失礼しました",
    "失礼いたします",
    "以上です",
    "以上になります",
    "それでは失礼します",
    "字幕は自動生成されています",
    "チャンネル登録よろしくお願いします",
    "チャンネル登録よろしくお願いいたします",
    "次回もよろしくお願いします",
    "よろしくお願いいたします",
};

// Below the -30 dBFS limit for suppression, yet long and loud enough to pass the skip rule, so
// with this activity the text alone decides the outcome.
const AudioActivitySummary quiet = activity(2.0, -35.0, -20.0);

} // namespace

TEST(EmptyUtteranceGuardTest, ConstantsAreTheRulesThresholds) {
    EXPECT_EQ(EmptyUtteranceGuard::minimumUsefulDurationSeconds, 0.35);
    EXPECT_EQ(EmptyUtteranceGuard::silenceRMSDBFS, -50.0);
    EXPECT_EQ(EmptyUtteranceGuard::silencePeakDBFS, -38.0);
    EXPECT_EQ(EmptyUtteranceGuard::quietHallucinationRMSDBFS, -30.0);
}

TEST(EmptyUtteranceGuardTest, SkipsTooShortOrTooQuietRecordingsWithStrictComparisons) {
    struct Case {
        AudioActivitySummary activity;
        bool skipped;
        const char* why;
    };
    // Duration alone can skip a recording, but level skips it only when RMS and peak are both
    // under their limits. With {2.0, -55, -20} the RMS is under -50 while the peak is over -38, so
    // it is kept; {2.0, -45, -45} is the reverse case.
    const Case cases[] = {
        {activity(0.34, -10.0, -1.0), true, "shorter than 0.35 s, whatever the level"},
        {activity(0.35, -10.0, -1.0), false, "exactly 0.35 s is long enough"},
        {activity(0.0, -160.0, -160.0), true, "an empty file"},
        {activity(2.0, -160.0, -160.0), true, "two seconds of digital silence"},
        {activity(2.0, -50.0, -60.0), false, "RMS exactly -50 is not below the silence level"},
        {activity(2.0, -55.0, -38.0), false, "peak exactly -38 is not below the silence peak"},
        {activity(2.0, -55.0, -40.0), true, "both below"},
        {activity(2.0, -55.0, -20.0), false, "a quiet recording with a loud click is kept"},
        {activity(2.0, -45.0, -45.0), false, "RMS above the silence level"},
        {activity(2.0, -200.0, -170.0), true, "levels below the floor of minute signals"},
    };
    const EmptyUtteranceGuard guard;
    for (const Case& c : cases) {
        EXPECT_EQ(guard.shouldSkipTranscription(c.activity), c.skipped) << c.why;
    }
}

TEST(EmptyUtteranceGuardTest, EachStockPhraseIsSuppressedOnlyForQuietRecordings) {
    const EmptyUtteranceGuard guard;
    // Stops the test if the list changes size, so that a lost entry can't pass unnoticed by merely
    // shortening the loop.
    ASSERT_EQ(hallucinations.size(), 22u);
    for (const std::string& phrase : hallucinations) {
        SCOPED_TRACE(phrase);
        EXPECT_TRUE(guard.shouldSuppressTranscript(phrase, quiet));
        // The very short duration and very low peak show that only the RMS counts here, and
        // -30.0001 sits just under the strict limit.
        EXPECT_TRUE(guard.shouldSuppressTranscript(phrase, activity(0.1, -30.0001, -90.0)));
        EXPECT_FALSE(guard.shouldSuppressTranscript(phrase, activity(2.0, -30.0, -20.0)))
            << "RMS exactly -30";
        EXPECT_FALSE(guard.shouldSuppressTranscript(phrase, activity(2.0, -25.0, -20.0)));
    }
}

TEST(EmptyUtteranceGuardTest, NormalisationBeforeTheMembershipTest) {
    struct Case {
        std::string text;
        bool suppressed;
        const char* why;
    };
    // The whole normalised text must equal a phrase; containing one is not enough. ASCII spaces
    // and the listed punctuation go wherever they stand, while tabs and line feeds go only at the
    // ends, so an inner one still breaks the match.
    const Case cases[] = {
        {"ご視聴ありがとうございました。", true, "member 3 with a full stop"},
        {" ありがとう ございました！ ", true, "outer spaces, an inner space and a fullwidth ! are removed"},
        {"\u3000ありがとうございました\n", true, "ideographic space and a trailing line feed are trimmed"},
        {"\tお疲れ様でした\r\n", true, "tab and CR LF at the ends are trimmed"},
        {"以上です...", true, "ASCII full stops are removed"},
        {"以上です?!？", true, "ASCII and fullwidth question and exclamation marks are removed"},
        {"失礼、しました。", true, "ideographic comma and full stop are removed"},
        {"ありがとうございました。今日は", false, "more words after the phrase"},
        {"ありがとう\nございました", false, "an inner line feed stays"},
        {"ありがとう\tございました", false, "an inner tab stays"},
        {"ありがとうございました…", false, "an ellipsis stays"},
        {"「ありがとうございました」", false, "brackets stay"},
        {"ありがとうございました〜", false, "a wave dash stays"},
        {"ＡＢＣ", false, "no width folding happens (and it is no member)"},
        {"", false, "empty"},
        {" 。、！？ ", false, "empty after normalisation"},
        {"ありがとう", false, "a part of a member"},
        {"どうもありがとうございました", false, "a member with words before it"},
        {"\xFF\xFEありがとうございました", false, "invalid UTF-8 before a member"},
    };
    const EmptyUtteranceGuard guard;
    for (const Case& c : cases) {
        EXPECT_EQ(guard.shouldSuppressTranscript(c.text, quiet), c.suppressed) << c.why;
    }
}

TEST(EmptyUtteranceGuardTest, CanonicallyEquivalentSpellingsAreMembers) {
    // The composed ご is E3 81 94 in UTF-8, but こ plus the mark is E3 81 93 E3 82 99, so comparing
    // bytes without canonical composition would miss these spellings.
    const EmptyUtteranceGuard guard;
    // "ご" written as こ + combining voiced sound mark, and "ざ" as さ + the mark.
    EXPECT_TRUE(guard.shouldSuppressTranscript("\u3053\u3099視聴ありがとうございました", quiet));
    // Two decomposed pairs in one phrase: composing only the first would not be enough.
    EXPECT_TRUE(guard.shouldSuppressTranscript("ありがとう\u3053\u3099\u3055\u3099いました", quiet));
    // The half-width voiced mark is only compatibility-equivalent: not the same text.
    EXPECT_FALSE(guard.shouldSuppressTranscript("\u3053\uFF9E視聴ありがとうございました", quiet));
}
