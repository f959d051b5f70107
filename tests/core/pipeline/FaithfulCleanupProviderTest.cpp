#include "core/pipeline/FaithfulCleanupProvider.h"

#include "core/pipeline/FillerRemovalCleanupProvider.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace sorvane;

namespace {

using Rejection = FaithfulCleanupProvider::Rejection;

/// A chat cleanup that answers from a script, or throws.
class ScriptedChat final : public CleanupProvider {
public:
    explicit ScriptedChat(std::string answer, bool fails = false)
        : answer_(std::move(answer)), fails_(fails) {}
    const std::string& id() const override { return id_; }
    // Both arguments are ignored, so the outcome depends on the script alone. The exception text
    // must turn up again as the detail of the report.
    std::string clean(const std::string&, const std::string&) const override {
        if (fails_) {
            throw std::runtime_error("the request timed out");
        }
        return answer_;
    }

private:
    std::string id_ = "groq-llama-instant";
    std::string answer_;
    bool fails_;
};

} // namespace

TEST(FaithfulCleanupProviderTest, JudgesWhatTheChatDidToTheText) {
    struct Case {
        const char* name;
        const char* ruleBased;
        std::string answer;
        std::optional<Rejection> rejection;
    };
    const Case cases[] = {
        {"punctuation added", "今日は晴れです明日は雨です", "今日は晴れです。明日は雨です。", std::nullopt},
        {"a word corrected", "ソルベインを使ってみた", "Sorvaneを使ってみた。", std::nullopt},
        {"the same", "はい", "はい", std::nullopt},
        {"a question answered", "明日の東京の天気はどうですか？",
         "明日の東京の天気は晴れで、最高気温は15度の予報です。", Rejection::answeredQuestion},
        {"a question answered after it", "今何時？", "今何時？午後3時です。あと2時間で会議が始まります。",
         Rejection::answeredQuestion},
        {"a question kept, an answer added", "今何時？",
         "今何時？午後3時です、あと2時間で会議が始まりますか？", Rejection::tooDifferent},
        {"a rewrite", "会議は三時からです",
         "本日の打ち合わせは15時開始予定となっておりますので、ご確認ください。", Rejection::tooDifferent},
        {"tags", "今日は晴れです", "<transcription>今日は晴れです。</transcription>", Rejection::addedMarkup},
        {"bold", "今日は晴れです", "**今日は晴れです。**", Rejection::addedMarkup},
        {"code fence", "今日は晴れです", "```\n今日は晴れです。\n```", Rejection::addedMarkup},
        {"an explanation", "今日は晴れです", "今日は晴れです。（句読点を修正）", Rejection::addedExplanation},
        {"an English preamble", "今日は晴れです", "Here is: 今日は晴れです。", Rejection::addedExplanation},
        {"lines", "今日は晴れです明日は雨です", "今日は晴れです。\n明日は雨です。", Rejection::addedLines},
        {"a carriage return", "今日は晴れです明日は雨です", "今日は晴れです。\r明日は雨です。",
         Rejection::addedLines},
        {"a vertical tab", "今日は晴れです明日は雨です", "今日は晴れです。\v明日は雨です。",
         Rejection::addedLines},
        {"a form feed", "今日は晴れです明日は雨です", "今日は晴れです。\f明日は雨です。",
         Rejection::addedLines},
        {"a next line", "今日は晴れです明日は雨です", "今日は晴れです。\u0085明日は雨です。",
         Rejection::addedLines},
        {"a line separator", "今日は晴れです明日は雨です", "今日は晴れです。\u2028明日は雨です。",
         Rejection::addedLines},
        {"a paragraph separator", "今日は晴れです明日は雨です", "今日は晴れです。\u2029明日は雨です。",
         Rejection::addedLines},
        {"a line break the text held", "一行目\n二行目", "一行目。\n二行目。", std::nullopt},
        {"an escape sequence", "今日は晴れです", "今日は晴れです。\x1b[201~", Rejection::addedControls},
        {"an osc sequence", "今日は晴れです", "\x1b]52;c;AAAA\x07今日は晴れです。", Rejection::addedControls},
        {"a bell", "今日は晴れです", "今日は晴れです。\x07", Rejection::addedControls},
        {"a nul", "今日は晴れです", std::string("今日は晴れです。") + '\0', Rejection::addedControls},
        {"a c1 control", "今日は晴れです", "今日は晴れです\u009b。", Rejection::addedControls},
        {"a bidi override", "今日は晴れです", "今日は\u202e晴れです。", Rejection::addedControls},
        {"a zero-width space", "今日は晴れです", "今日は\u200b晴れです。", Rejection::addedControls},
        {"an emoji sequence", "家族です", "家族です👨\u200d👩\u200d👧", std::nullopt},
        {"an explanation word the user said", "以下の通りです", "以下の通りです。", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto report = FaithfulCleanupProvider::judge(c.ruleBased, c.answer);
        EXPECT_EQ(report ? std::optional<Rejection>(report->rejection) : std::nullopt, c.rejection) << c.name;
    }
}

TEST(FaithfulCleanupProviderTest, EditDistanceCountsCodePointsAndStopsPastTheLimit) {
    EXPECT_EQ(FaithfulCleanupProvider::editDistance("", "", 5), 0u);
    // The added full stop is one code point but three bytes in UTF-8, so counting bytes would give
    // 3.
    EXPECT_EQ(FaithfulCleanupProvider::editDistance("今日は", "今日は。", 5), 1u);
    EXPECT_EQ(FaithfulCleanupProvider::editDistance("kitten", "sitting", 5), 3u);
    EXPECT_EQ(FaithfulCleanupProvider::editDistance("あいう", "えお", 5), 3u);
    EXPECT_EQ(FaithfulCleanupProvider::editDistance("kitten", "sitting", 2), 3u); // limit + 1
    // The true distance is 3000. Beyond the limit of 10 the result is 11, which says no more than
    // that the limit was passed, and a full table of nine million cells is not needed.
    EXPECT_EQ(FaithfulCleanupProvider::editDistance(std::string(3000, 'a'), std::string(3000, 'b'), 10), 11u);
}

TEST(FaithfulCleanupProviderTest, TheRuleBasedTextReplacesARejectedOrFailedAnswer) {
    const std::string transcript = "えーと、明日の天気はどうですか？";
    struct Case {
        std::string answer;
        bool fails;
        std::string expected;
        std::vector<std::string> reports;
    };
    // In the first row the chat answer equals the rule-based text, so only the empty report list
    // shows that it was accepted.
    const Case cases[] = {
        {"明日の天気はどうですか？", false, "明日の天気はどうですか？", {}},
        {"明日は晴れです。", false, "明日の天気はどうですか？", {"answered-question"}},
        {"", true, "明日の天気はどうですか？", {"failed the request timed out"}},
    };
    for (const Case& c : cases) {
        // Declared before the provider, whose callback writes to it by reference, so it outlives
        // the provider.
        std::vector<std::string> reports;
        const FaithfulCleanupProvider provider(std::make_unique<ScriptedChat>(c.answer, c.fails),
                                               std::make_unique<FillerRemovalCleanupProvider>(),
                                               [&](const FaithfulCleanupProvider::Report& report) {
                                                   std::string line(
                                                       FaithfulCleanupProvider::rawValue(report.rejection));
                                                   // A rejection without detail gives its name alone,
                                                   // as in answered-question. The failure gives
                                                   // "failed", a space and the exception text.
                                                   if (!report.detail.empty()) {
                                                       line += " " + report.detail;
                                                   }
                                                   reports.push_back(line);
                                               });
        // The wrapper goes by the id of the chat inside it, even when the rule-based text is what
        // comes out.
        EXPECT_EQ(provider.id(), "groq-llama-instant");
        EXPECT_EQ(provider.clean(transcript, "整えて"), c.expected) << c.answer;
        EXPECT_EQ(reports, c.reports) << c.answer;
    }
}
