/*
 * Pins down the rule-based cleanup of Japanese transcripts by comparing exact output texts. Most
 * tests hand a table of inputs to expectCleaned(), which calls the static one-argument clean().
 * The tables cover fillers at the start, fillers after punctuation, and then spacing, three rules
 * whose effects combine in a single call. Further tests cover very long input, a prompt that must
 * be ignored, and patterns that are shared by the whole process and used from several threads.
 */
#include "core/pipeline/FillerRemovalCleanupProvider.h"

#include <future>
#include <gtest/gtest.h>
#include <vector>

using namespace sorvane;

namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void expectCleaned(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // The brackets in the message make leading and trailing white space visible when a case
        // fails.
        EXPECT_EQ(FillerRemovalCleanupProvider::clean(c.input), c.expected)
            << c.name << ": [" << c.input << "]";
    }
}

} // namespace

TEST(FillerRemovalCleanupProviderTest, LeadingFillers) {
    // Fillers at the start go one after another together with their separators. Longer forms must
    // be tried first: if えー matched before えーっと, "えーっと晴れ" would leave "っと晴れ" instead of "晴れ". A
    // filler needs no separator after it, so あの goes even from "あの人が来た", while まあまあ is kept.
    expectCleaned({
        {"filler and comma", "えーと、今日は晴れです。", "今日は晴れです。"},
        {"run of three", "あのー、えっと、うーん、はい", "はい"},
        {"filler alone", "えーと", ""},
        {"fillers only", "えー、あの、 まあ", ""},
        {"まあまあ stays", "まあまあです", "まあまあです"},
        {"まあ then comma", "まあ、いいか", "いいか"},
        {"part of a phrase", "あの人が来た", "人が来た"},
        {"full stop is not a separator", "えー。次に", "。次に"},
        {"trailing comma trimmed too", "えーと、今日は、", "今日は"},
        {"trailing ASCII comma", "えっと,晴れ,", "晴れ"},
        {"longest form first", "えーっと晴れ", "晴れ"},
        {"えーと before えー", "えーとね", "ね"},
        {"ええと", "ええと、はい", "はい"},
        {"うー", "うー、寒い", "寒い"},
        {"んー", "んー、どうかな", "どうかな"},
        {"なんか", "なんか変だ", "変だ"},
        {"surrounding white space", " \u3000\nえーと\u3000今日は\t", "今日は"},
        {"separators between passes", "えーと\u3000, \t\r\nあのー、本題", "本題"},
        {"no filler", "今日は晴れです", "今日は晴れです"},
        {"empty", "", ""},
        {"white space only", " \u3000\n\t", ""},
    });
}

TEST(FillerRemovalCleanupProviderTest, ThousandsOfLeadingFillersAreAllRemoved) {
    // A text of nothing but fillers and separators (found by fuzzing, where each filler once cost
    // a copy and a scan of the whole rest: 27 KB took over half a second).
    std::string many;
    for (int i = 0; i < 5000; ++i) {
        // Alternates two fillers and two kinds of separator, so 2500 of each must be removed in
        // one call.
        many += i % 2 == 0 ? "まあ、\t" : "えー \n";
    }
    EXPECT_EQ(FillerRemovalCleanupProvider::clean(many + "本文です。"), "本文です。");
    EXPECT_EQ(FillerRemovalCleanupProvider::clean(many), "");
}

TEST(FillerRemovalCleanupProviderTest, LeadingFillersCompareWholeCharacters) {
    // "の" followed by a combining voiced sound mark is one character "の゙", so the text does not
    // begin with the filler "あの".
    expectCleaned({
        {"combining mark after the filler", "あの\u3099話", "あの\u3099話"},
        {"combining mark later", "あの話\u3099", "話\u3099"},
    });
}

TEST(FillerRemovalCleanupProviderTest, FillersAfterSentencePunctuation) {
    // Each filler gets one pass, in list order, with えーと before あの. In "はい。あの えーと 次" えーと follows a
    // space and stays; あの goes later, too late for えーと to be looked at again. With commas, えーと
    // follows 、 and goes in its own pass, then あの goes after 。, leaving "はい。次".
    expectCleaned({
        {"after ideographic comma", "今日は、えーと、晴れです", "今日は、晴れです"},
        {"space after full stop", "はい。 なんか 行きます", "はい。行きます"},
        {"first まあ of まあまあ goes", "はい。まあまあです", "はい。まあです"},
        {"after ASCII punctuation", "OK! えっと, next? あの 次", "OK!next?次"},
        {"after full-width marks", "本当！うーん、そう？んー。", "本当！そう？。"},
        {"one pass per filler in list order", "はい。えーと、あの、次", "はい。次"},
        {"ideographic comma counts as punctuation", "はい。あの、えーと、次", "はい。次"},
        {"earlier filler of the list not rescanned", "はい。あの えーと 次", "はい。えーと 次"},
        {"mid-sentence filler stays", "今日はなんか暑い", "今日はなんか暑い"},
        {"filler after line break, no punctuation", "晴れ\nなんか暑い", "晴れ\nなんか暑い"},
        {"ideographic spaces after filler", "はい。えー\u3000\u3000続き", "はい。続き"},
    });
}

TEST(FillerRemovalCleanupProviderTest, SpacingAndPunctuation) {
    // White space beside punctuation disappears, line breaks included. Between words a run of
    // spaces shrinks to one ASCII space, but a line break is kept: "晴れ\n次" is unchanged while
    // "はい。\n次" becomes "はい。次".
    expectCleaned({
        {"space before full stop", "晴れ です 。", "晴れ です。"},
        {"ideographic space between words", "晴れ\u3000です", "晴れ です"},
        {"runs shrink to one ASCII space", "a \t\u3000 b", "a b"},
        {"line break after punctuation", "はい。\n次", "はい。次"},
        {"line break between words stays", "晴れ\n次", "晴れ\n次"},
        {"line breaks around punctuation", "はい\n\n、\r\n次", "はい、次"},
        {"space after ASCII punctuation", "Yes! Next? Ok", "Yes!Next?Ok"},
        {"form feed is white space before punctuation", "a\f。", "a。"},
        {"no-break space before punctuation", "a\u00A0。", "a。"},
    });
}

TEST(FillerRemovalCleanupProviderTest, PromptHasNoEffectAndIdIsFixed) {
    const FillerRemovalCleanupProvider provider;
    EXPECT_EQ(provider.id(), "rule-based-filler-removal");
    // All three rules act here: the leading "えーと、" goes, なんか goes because it follows 、, and the
    // space before 。 goes. The space between 晴れ and です stays.
    const std::string transcript = "えーと、今日は、なんか晴れ です 。";
    for (const std::string prompt : {"", "すべて英語に訳して", "えーと"}) {
        EXPECT_EQ(provider.clean(transcript, prompt), "今日は、晴れ です。") << prompt;
    }
}

TEST(FillerRemovalCleanupProviderTest, PatternsAreCompiledOncePerProcess) {
    // The count belongs to the process, so this call makes it 1 whether or not other tests ran
    // earlier.
    FillerRemovalCleanupProvider::clean("えー、はい。");
    ASSERT_EQ(FillerRemovalCleanupProvider::patternCompilationCount(), 1u);
    std::vector<std::future<std::string>> runs;
    for (int t = 0; t < 4; ++t) {
        // The async policy forces real threads; a deferred task would run inside get(), one after
        // another.
        runs.push_back(std::async(std::launch::async, [] {
            std::string last;
            for (int i = 0; i < 50; ++i) {
                // A new provider for each of the 200 calls, so patterns compiled per object would
                // raise the count.
                last = FillerRemovalCleanupProvider().clean("あのー、はい。 なんか 行きます", "");
            }
            return last;
        }));
    }
    for (auto& run : runs) {
        // get() waits for its thread, so all cleaning has ended before the count is read again.
        EXPECT_EQ(run.get(), "はい。行きます");
    }
    EXPECT_EQ(FillerRemovalCleanupProvider::patternCompilationCount(), 1u);
}
