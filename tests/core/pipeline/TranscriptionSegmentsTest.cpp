/*
 * Checks how doubtful segments are taken out of a transcription answer. The filter judges a
 * segment by its figures and, for stock phrases, by whether the audio is silent there, which it
 * learns from a callback taking either one range or a list of ranges. Dropped segments come back
 * with index, reason and text, and the result's text holds only what was kept. The decoding test
 * covers the step before: JSON becomes a TranscriptionAnswer whose segments stay unset when they
 * cannot be read, and such an answer passes the filter whole.
 */
#include "core/pipeline/TranscriptionSegments.h"

#include "core/pipeline/GroqTranscriptionProvider.h"
#include "core/pipeline/ResponseDecodingError.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace sorvane;

namespace {

// The default figures trip none of the number rules, so a case spells out only those it is about.
TranscriptionSegment segment(std::string text, double start, double end, double noSpeech = 0.05,
                             double logprob = -0.3, double compression = 1.2) {
    return TranscriptionSegment{std::move(text), start, end, noSpeech, logprob, compression};
}

} // namespace

TEST(SegmentFilterTest, EachRuleDropsItsSegmentsAndKeepsTheRest) {
    // The audio: silent from 5 s on.
    std::vector<std::pair<double, double>> asked;
    // Notes each range it is asked about, so the test sees not only the verdict but also whether
    // the audio was consulted. Silence depends on the start alone: 5.0 to 8.0 is silent, 3.0 to
    // 4.5 is not.
    const auto silentAfterFive = [&](double start, double end) {
        asked.emplace_back(start, end);
        return start >= 5.0;
    };
    struct Case {
        const char* name;
        TranscriptionSegment segment;
        std::optional<SegmentDropReason> dropped;
    };
    // The no-speech rule needs both figures to be bad: 0.61 with -1.01 goes, while 0.9 with -0.5
    // and 0.6 with -1.5 stay. The compression limit is exclusive, so 2.4 stays and 2.41 goes. The
    // sign-off from 6.0 to 6.0 lies in the silent part but stays, as an empty range has nothing to
    // measure.
    const Case cases[] = {
        {"ordinary speech", segment("今日は晴れです。", 0.0, 2.0), std::nullopt},
        {"no speech and unsure", segment("うん", 2.0, 3.0, 0.61, -1.01), SegmentDropReason::noSpeech},
        {"no speech but sure of the words", segment("うん", 2.0, 3.0, 0.9, -0.5), std::nullopt},
        {"unsure but speech", segment("うん", 2.0, 3.0, 0.6, -1.5), std::nullopt},
        {"repetition loop", segment("はいはいはいはい", 3.0, 5.0, 0.1, -0.2, 2.41),
         SegmentDropReason::repetitionLoop},
        {"compression at the line", segment("はいはい", 3.0, 5.0, 0.1, -0.2, 2.4), std::nullopt},
        {"sign-off over silence", segment("ご視聴ありがとうございました。", 5.0, 8.0),
         SegmentDropReason::silentStockPhrase},
        {"sign-off over speech", segment("ありがとうございました", 3.0, 4.5), std::nullopt},
        {"other words over silence", segment("また明日", 5.0, 8.0), std::nullopt},
        {"sign-off without times",
         TranscriptionSegment{"お疲れ様でした", std::nullopt, std::nullopt, 0.1, -0.2, 1.0}, std::nullopt},
        {"sign-off with an empty range", segment("お疲れ様でした", 6.0, 6.0), std::nullopt},
    };
    // The order of the cases matters: asked grows over the whole loop and is compared at the end,
    // with 5.0 to 8.0 before 3.0 to 4.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ordinary segment goes in front, so a dropped one has index 1 and the remaining text
        // shows that its neighbour survived.
        const TranscriptionAnswer answer{
            "前置き。" + c.segment.text,
            std::vector<TranscriptionSegment>{segment("前置き。", 0.0, 1.0), c.segment}};
        const SegmentFilter::Result result = SegmentFilter::filter(answer, silentAfterFive);
        if (c.dropped) {
            EXPECT_EQ(result.text, "前置き。");
            EXPECT_EQ(result.dropped, (std::vector<DroppedSegment>{{1, *c.dropped, c.segment.text}}));
        } else {
            EXPECT_EQ(result.text, answer.text);
            EXPECT_TRUE(result.dropped.empty());
        }
    }
    // The audio is measured only for stock phrases with a time range.
    EXPECT_EQ(asked, (std::vector<std::pair<double, double>>{{5.0, 8.0}, {3.0, 4.5}}));
}

TEST(SegmentFilterTest, AnAnswerWithoutSegmentsIsTakenWhole) {
    // The text is itself a stock phrase, but without segments there is no time range to measure,
    // so it is kept and the callback must not run.
    const SegmentFilter::Result result = SegmentFilter::filter(
        TranscriptionAnswer{"ご視聴ありがとうございました", std::nullopt}, [](double, double) {
            ADD_FAILURE() << "no segment, no measurement";
            return true;
        });
    EXPECT_EQ(result.text, "ご視聴ありがとうございました");
    EXPECT_TRUE(result.dropped.empty());
}

TEST(SegmentFilterTest, ReadsVerboseAnswers) {
    // Extra keys such as id and tokens do not disturb the reading, and the second segment is read
    // although its three figures are missing.
    const TranscriptionAnswer verbose = GroqTranscriptionProvider::decodeVerboseAnswer(R"({
        "task": "transcribe", "language": "Japanese", "duration": 5.0,
        "text": "今日は晴れです。ご視聴ありがとうございました",
        "segments": [
            {"id": 0, "start": 0.0, "end": 2.0, "text": "今日は晴れです。", "no_speech_prob": 0.01,
             "avg_logprob": -0.2, "compression_ratio": 0.9, "tokens": [1, 2]},
            {"id": 1, "start": 2.0, "end": 5.0, "text": "ご視聴ありがとうございました"}
        ]})");
    EXPECT_EQ(verbose.text, "今日は晴れです。ご視聴ありがとうございました");
    ASSERT_TRUE(verbose.segments);
    ASSERT_EQ(verbose.segments->size(), 2u);
    EXPECT_EQ((*verbose.segments)[0].text, "今日は晴れです。");
    EXPECT_EQ((*verbose.segments)[0].noSpeechProb, 0.01);
    EXPECT_EQ((*verbose.segments)[0].compressionRatio, 0.9);
    EXPECT_EQ((*verbose.segments)[1].start, 2.0);
    EXPECT_EQ((*verbose.segments)[1].avgLogprob, std::nullopt); // left out: no rule uses it

    // Answers whose segments cannot be read are taken whole.
    for (const char* body :
         {R"({"text":"はい"})", R"({"text":"はい","segments":[]})", R"({"text":"はい","segments":{}})",
          R"({"text":"はい","segments":[{"start":0}]})", R"({"text":"はい","segments":[1]})"}) {
        // An empty list, a value of the wrong type and an entry without text all leave segments
        // unset, so a fault there costs the filtering but not the text.
        const TranscriptionAnswer answer = GroqTranscriptionProvider::decodeVerboseAnswer(body);
        EXPECT_EQ(answer.text, "はい") << body;
        EXPECT_FALSE(answer.segments) << body;
    }
    // The text is the part that must be present; its absence is an error and not an empty answer.
    EXPECT_THROW(GroqTranscriptionProvider::decodeVerboseAnswer(R"({"segments":[]})"), ResponseDecodingError);
}

TEST(SegmentFilterTest, TheAudioIsAskedAboutOnceForAllSegmentsAndOnlyUpToTheLimit) {
    // An answer far beyond the limit: stock phrases over silence, each every rule would look at.
    constexpr std::size_t limit = SegmentFilter::maximumCheckedSegments;
    // The two middle counts stand on either side of the cut: limit leaves nothing unchecked, limit
    // + 1 leaves exactly one segment.
    for (const std::size_t count : {std::size_t{3}, limit, limit + 1, std::size_t{20000}}) {
        SCOPED_TRACE(count);
        std::vector<TranscriptionSegment> segments;
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            // Every third one would be dropped by the no-speech rule alone, without the audio.
            segments.push_back(i % 3 == 0 ? segment("お疲れ様でした", 1.0, 2.0, 0.9, -1.5)
                                          : segment("ご視聴ありがとうございました", 1.0, 2.0));
            text += segments.back().text;
        }
        int calls = 0;
        std::size_t asked = 0;
        // This form of the callback gets all ranges in one list and returns one flag for each, in
        // the same order.
        const auto allSilent = [&](const std::vector<SegmentFilter::TimeRange>& ranges) {
            ++calls;
            asked = ranges.size();
            EXPECT_EQ(ranges.front(), (SegmentFilter::TimeRange{1.0, 2.0}));
            return std::vector<bool>(ranges.size(), true);
        };
        const SegmentFilter::Result result =
            SegmentFilter::filter(TranscriptionAnswer{text, segments}, allSilent);
        const std::size_t checked = std::min(count, limit);
        EXPECT_EQ(calls, 1);
        // Indexes 0, 3, 6 and so on fall to the no-speech rule, which makes (checked + 2) / 3 of
        // them. With 3 checked that is 5 / 3 = 1, so 2 ranges are asked about.
        EXPECT_EQ(asked, checked - (checked + 2) / 3) << "the no-speech ones need no audio";
        ASSERT_EQ(result.dropped.size(), checked);
        EXPECT_EQ(result.dropped.front(), (DroppedSegment{0, SegmentDropReason::noSpeech, "お疲れ様でした"}));
        EXPECT_EQ(result.dropped.back().index, checked - 1);
        EXPECT_EQ(result.uncheckedSegments, count - checked);
        // Those after the limit are kept as they are, whatever they hold.
        std::string rest;
        for (std::size_t i = checked; i < count; ++i) {
            rest += segments[i].text;
        }
        // Up to the limit every segment is dropped and rest is empty: the filter then returns an
        // empty text and does not throw.
        EXPECT_EQ(result.text, rest);
    }
}

TEST(SegmentFilterTest, AnAnswerAboutFewerRangesThanAskedDropsNoneOfTheRest) {
    const TranscriptionAnswer answer{
        "以上です。以上です。",
        std::vector<TranscriptionSegment>{segment("以上です。", 0.0, 1.0), segment("以上です。", 1.0, 2.0)}};
    // One flag for two ranges: the missing one counts as not silent, so its segment is kept. Both
    // segments have the same text, so only index 0 in dropped tells which one went.
    const SegmentFilter::Result result = SegmentFilter::filter(
        answer, [](const std::vector<SegmentFilter::TimeRange>&) { return std::vector<bool>{true}; });
    EXPECT_EQ(result.dropped,
              (std::vector<DroppedSegment>{{0, SegmentDropReason::silentStockPhrase, "以上です。"}}));
    EXPECT_EQ(result.text, "以上です。");
}
