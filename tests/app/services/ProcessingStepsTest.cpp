/*
 * Checks the single steps a recording passes through in ProcessingSteps by comparing return values
 * and the exact log lines each step writes. A LogCapture collects those lines, so where it is
 * created or cleared decides which calls a comparison covers. Where a pipeline is built, a
 * scripted provider stands in for real transcription and keeps what it was given, and the test
 * reads that back through a reference while the pipeline holds the object. The steps covered run
 * from the silence gate, the loading of user text rules and the building of the pipeline to the
 * gate on the finished text and the failure lines.
 */
#include "app/ProcessingSteps.h"

#include "app/services/ServicesTestSupport.h"
#include "fakes/FakeSettings.h"
#include "fakes/LogCapture.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;

// Takes seconds first, then the RMS and the peak in dBFS. All three are plain doubles, so a
// swapped pair would still compile.
AudioActivitySummary activity(double duration, double rms, double peak) {
    AudioActivitySummary a;
    a.durationSeconds = duration;
    a.rmsDBFS = rms;
    a.peakDBFS = peak;
    return a;
}

TEST(ProcessingSteps, ActivityLineUsesTheApplicationsNumberFormats) {
    const std::pair<AudioActivitySummary, const char*> cases[] = {
        {activity(1.534, -21.66, -3.71), "audioActivity duration=1.53 rms=-21.7 peak=-3.7"},
        {activity(0.0, -160.0, -160.0), "audioActivity duration=0.00 rms=-160.0 peak=-160.0"},
        {activity(62.5, 0.0, 0.0), "audioActivity duration=62.50 rms=0.0 peak=0.0"},
        {activity(2.0, -171.23, -158.04), "audioActivity duration=2.00 rms=-171.2 peak=-158.0"},
    };
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    for (const auto& [summary, line] : cases) {
        LogCapture log;
        ProcessingSteps::logActivity(summary);
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    }
}

// The cases sit on both sides of each threshold. Anything shorter than 0.35 s is dropped however
// loud it is. A longer recording is dropped as silent when its RMS is below -50 and its peak below
// -38, so a value exactly on either line keeps it. A stricter rule applies to the two key sources,
// direct-fn-eventtap and f19-hotkey: 0.8 s at -45 RMS is dropped for them but kept for enter-stop
// and menu, and a tap of exactly 1.0 s or at -42 RMS is kept.
TEST(ProcessingSteps, SilenceGatesBeforeAnyRequest) {
    struct Case {
        const char* name;
        AudioActivitySummary activity;
        const char* source;
        bool drop;
    };
    const Case cases[] = {
        {"too short", activity(0.34, -10.0, -3.0), "menu", true},
        {"just long enough", activity(0.35, -10.0, -3.0), "menu", false},
        {"quiet and flat", activity(2.0, -55.0, -40.0), "enter-stop", true},
        {"RMS at the silence line is kept", activity(2.0, -50.0, -60.0), "menu", false},
        {"peak at the silence line is kept", activity(2.0, -55.0, -38.0), "menu", false},
        {"short quiet Fn tap", activity(0.8, -45.0, -42.0), "direct-fn-eventtap", true},
        {"short quiet F19 tap", activity(0.8, -45.0, -42.0), "f19-hotkey", true},
        {"same recording stopped with Return", activity(0.8, -45.0, -42.0), "enter-stop", false},
        {"same recording stopped from the menu", activity(0.8, -45.0, -42.0), "menu", false},
        {"tap of exactly one second", activity(1.0, -45.0, -42.0), "f19-hotkey", false},
        {"tap at the tap RMS line", activity(0.8, -42.0, -30.0), "f19-hotkey", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(ProcessingSteps::dropBeforeTranscription(c.activity, c.source), c.drop);
        // A drop must leave exactly one line naming the source, and a kept recording must leave
        // none, so the log tells the two outcomes apart.
        const std::vector<std::string> expected =
            c.drop
                ? std::vector<std::string>{std::string(
                                               "process canceled empty audio before transcription source=") +
                                           c.source}
                : std::vector<std::string>{};
        EXPECT_EQ(log.lines(), expected);
    }
}

// Comparing whole profiles, not just the paste mode, also catches any other field that drifts from
// the default.
TEST(ProcessingSteps, ProfileIsTheDefaultJapaneseWithTheStopsPasteMode) {
    for (const PasteMode mode : {PasteMode::pasteOnly, PasteMode::pasteThenEnter}) {
        VoiceProfile expected = VoiceProfile::defaultJapanese();
        expected.pasteMode = mode;
        EXPECT_EQ(ProcessingSteps::profile(mode), expected);
    }
}

/// A transcription provider that answers from a script and records what it was asked.
class ScriptedTranscription final : public TranscriptionProvider {
public:
    explicit ScriptedTranscription(std::string answer) : answer_(std::move(answer)) {}
    const std::string& id() const override { return id_; }
    // Gives the same answer on every call and never opens the file, so the tests can pass a path
    // that does not exist.
    std::string transcribe(const std::filesystem::path& audioFileURL,
                           const std::string& languageHint) const override {
        lastFile = audioFileURL;
        lastLanguage = languageHint;
        return answer_;
    }
    void setPrompt(std::string p) override {
        prompt = std::move(p);
        // Tells a prompt that was never set from one set to an empty string, which the prompt text
        // alone cannot show.
        promptSet = true;
    }
    void setSegmentFilterEnabled(bool enabled) override { segmentFilter = enabled; }
    void setDroppedSegmentObserver(std::function<void(const DroppedSegment&)> observer) override {
        droppedSegmentObserver = std::move(observer);
    }
    void setSegmentLimitObserver(std::function<void(std::size_t)> observer) override {
        segmentLimitObserver = std::move(observer);
    }
    // Mutable because transcribe() is const in the interface and still has to record its arguments
    // here.
    mutable std::filesystem::path lastFile;
    mutable std::string lastLanguage;
    std::string prompt;
    bool promptSet = false;
    // Empty until the setter is called, so comparing it with a bool also fails when the pipeline
    // never passed the setting on.
    std::optional<bool> segmentFilter;
    // The observers are only stored, never called by this class; a test fires them by hand to see
    // what the pipeline attached.
    std::function<void(const DroppedSegment&)> droppedSegmentObserver;
    std::function<void(std::size_t)> segmentLimitObserver;

private:
    // A member, not a literal in id(), because id() returns a reference that has to outlive the
    // call.
    std::string id_ = "scripted";
    std::string answer_;
};

TEST(ProcessingSteps, PipelineIsTheGivenTranscriptionAndTheRuleBasedCleanup) {
    LogCapture log;
    auto provider = std::make_unique<ScriptedTranscription>("えーと、今日はいい天気です。");
    // Taken before the move, since the local pointer is null afterwards. Moving a unique_ptr
    // leaves the object at its address, so the reference holds as long as the pipeline lives.
    const ScriptedTranscription& seen = *provider;
    const std::unique_ptr<VoiceInputPipeline> pipeline = ProcessingSteps::makePipeline(std::move(provider));
    // Both lines are written while the pipeline is built, before run() is called.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"cleanup provider=rule-based-filler-removal",
                                                     "process transcription begin"}));
    EXPECT_EQ(pipeline->transcriptionProvider().id(), "scripted");
    EXPECT_EQ(pipeline->cleanupProvider().id(), "rule-based-filler-removal");

    const VoiceInputResult result =
        pipeline->run("/tmp/recording.m4a", ProcessingSteps::profile(PasteMode::pasteOnly));
    EXPECT_EQ(result.rawTranscript, "えーと、今日はいい天気です。");
    EXPECT_EQ(result.finalText, "今日はいい天気です。");
    // The path and the language hint must reach the provider unchanged; the hint "ja" comes from
    // the profile passed to run().
    EXPECT_EQ(seen.lastFile, "/tmp/recording.m4a");
    EXPECT_EQ(seen.lastLanguage, "ja");
}

/// A fresh folder under the private config home, with the given files.
std::filesystem::path rulesFolder(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::filesystem::path folder = sorvane::testing::privateConfigHome() / name;
    // Removes what an earlier run may have left under the same name, so the folder holds just the
    // given files.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const auto& [file, text] : files) {
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the text is on disk before the rules are loaded.
        std::ofstream(folder / file) << text;
    }
    return folder;
}

// Follows rules from files and settings through loading, prompt building and cleanup. Bad input
// costs only itself: the line without a TAB is skipped while the two good replacements stay, and
// the unknown value "all" leaves numbers at keep.
TEST(ProcessingSteps, UserTextRulesComeFromTheFilesAndTheSettings) {
    const std::filesystem::path folder = rulesFolder(
        "rules", {{"replacements.tsv", "# mine\nそるべいん\tSorvane\nbroken line\nえーあい\tAI\n"},
                  {"vocabulary.txt", "# words\nSorvane\nGroq\n"}});
    fakes::FakeSettings settings;
    settings.setString("punctuation", "、。");
    settings.setString("numbers", "all");

    LogCapture log;
    const UserTextRules rules = ProcessingSteps::loadUserTextRules(settings, folder);
    // The skipped line is number 3 because the comment line counts too. The summary comes last and
    // shows the values in effect, not the ones asked for.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "textRules replacements skipped line=3 reason=no TAB between the wrong and "
                               "the right text",
                               "textRules setting ignored numbers value not understood (one of keep|digits)",
                               "textRules vocabulary=2 replacements=2 punctuation=、。 asciiWidth=keep "
                               "latinSpacing=keep numbers=keep",
                           }));
    // Drops the loading lines so that the next comparison sees only those of makePipeline.
    log.clear();

    auto provider = std::make_unique<ScriptedTranscription>("えーと、そるべいんでえーあいを使う.");
    const ScriptedTranscription& seen = *provider;
    const std::unique_ptr<VoiceInputPipeline> pipeline =
        ProcessingSteps::makePipeline(std::move(provider), rules);
    // The 22 characters are those of the whole prompt sentence, not of the terms: 7 for the
    // opening, 7 for Sorvane, 1 for the separator, 4 for Groq and 3 for the ending.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"vocabulary prompt terms=2 chars=22",
                                                     "cleanup provider=rule-based-filler-removal",
                                                     "process transcription begin"}));
    EXPECT_EQ(seen.prompt, "今日の話題は、Sorvane、Groqです。");
    const VoiceInputResult result =
        pipeline->run("/tmp/recording.m4a", ProcessingSteps::profile(PasteMode::pasteOnly));
    EXPECT_EQ(result.rawTranscript, "えーと、そるべいんでえーあいを使う.");
    // Four changes meet here: the filler with its comma goes, both replacements apply, and the
    // final "." becomes "。" through the punctuation setting. The raw transcript above keeps the
    // provider's text untouched.
    EXPECT_EQ(result.finalText, "SorvaneでAIを使う。");
}

TEST(ProcessingSteps, NoRulesFilesAndNoStyleSettingsLogNothingAndChangeNothing) {
    const fakes::FakeSettings settings;
    LogCapture log;
    const UserTextRules rules = ProcessingSteps::loadUserTextRules(settings, rulesFolder("no-rules", {}));
    EXPECT_TRUE(rules.leavesTextUnchanged());
    EXPECT_TRUE(rules.vocabulary.empty());
    auto provider = std::make_unique<ScriptedTranscription>("はい");
    const ScriptedTranscription& seen = *provider;
    const auto pipeline = ProcessingSteps::makePipeline(std::move(provider), rules); // owns `seen`
    // With no vocabulary the provider's prompt is not set at all, not even to an empty string.
    EXPECT_FALSE(seen.promptSet);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"cleanup provider=rule-based-filler-removal",
                                                     "process transcription begin"}));

    // A folder where a file should be is reported, and no rule comes of it.
    log.clear();
    const std::filesystem::path folder = rulesFolder("folders", {});
    // Directories that bear the names of the rules files exist but cannot be read as files, which
    // sets this case apart from missing files, where nothing is logged.
    std::filesystem::create_directories(folder / "replacements.tsv");
    std::filesystem::create_directories(folder / "vocabulary.txt");
    const UserTextRules fromFolders = ProcessingSteps::loadUserTextRules(settings, folder);
    EXPECT_TRUE(fromFolders.leavesTextUnchanged());
    EXPECT_TRUE(fromFolders.vocabulary.empty());
    // The vocabulary is reported before the replacements, and one failure does not stop the other
    // from being tried. No summary line follows when no rule was loaded.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"textRules vocabulary unreadable error=not a regular file",
                                        "textRules replacements unreadable error=not a regular file"}));
}

// Only a recognised "off" disables the filter, and spaces around it are ignored. An unknown value
// such as "no" is logged and leaves the filter on; an unset value and "on" log nothing.
TEST(ProcessingSteps, TheSegmentFilterIsOnUnlessTheSettingsTurnItOff) {
    const std::filesystem::path folder = rulesFolder("segment-filter", {});
    struct Case {
        std::optional<std::string> value;
        bool enabled;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {std::nullopt, true, {}},
        {"on", true, {}},
        {" off ", false, {"textRules segment filter off"}},
        {"no", true, {"textRules setting ignored segment-filter value not understood (one of on|off)"}},
    };
    for (const Case& c : cases) {
        fakes::FakeSettings settings;
        // Without a value the key stays absent from the settings, which is not the same as storing
        // an empty string.
        if (c.value) {
            settings.setString("segment-filter", *c.value);
        }
        LogCapture log;
        const UserTextRules rules = ProcessingSteps::loadUserTextRules(settings, folder);
        EXPECT_EQ(log.lines(), c.lines);
        auto provider = std::make_unique<ScriptedTranscription>("はい");
        const ScriptedTranscription& seen = *provider;
        const auto pipeline = ProcessingSteps::makePipeline(std::move(provider), rules); // owns `seen`
        EXPECT_EQ(seen.segmentFilter, c.enabled);
    }
}

TEST(ProcessingSteps, DroppedSegmentsAndAnAnswerBeyondTheSegmentLimitAreLogged) {
    auto provider = std::make_unique<ScriptedTranscription>("はい");
    const ScriptedTranscription& seen = *provider;
    const std::unique_ptr<VoiceInputPipeline> pipeline = ProcessingSteps::makePipeline(std::move(provider));
    // Asserted, not expected, because calling an empty std::function below would throw. The
    // pipeline here was built without rules, so the observers are attached in that case as well.
    ASSERT_TRUE(seen.droppedSegmentObserver);
    ASSERT_TRUE(seen.segmentLimitObserver);
    // Created after the pipeline so that the lines from building it are not captured.
    LogCapture log;
    seen.droppedSegmentObserver(DroppedSegment{7, SegmentDropReason::silentStockPhrase, "お疲れ様でした"});
    seen.segmentLimitObserver(20000);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "process dropped segment index=7 reason=silent-stock-phrase text=お疲れ様でした",
                  "process segment filter limit segments=20000 checked=4000; the rest are "
                  "kept as they are"}));
}

// The cut falls between whole terms. The first 32 terms are ten of 5 characters and twenty-two of
// 6, or 182; with 31 separators, 7 characters of opening and 3 of ending that makes 223. One more
// term would add 7 and pass the limit of 224.
TEST(ProcessingSteps, APromptTooLongIsCutAtATermBoundaryAndLogged) {
    std::string words;
    for (int i = 0; i < 40; ++i) {
        words += "専門用語" + std::to_string(i) + "\n"; // 5 or 6 characters each
    }
    fakes::FakeSettings settings;
    LogCapture log;
    const UserTextRules rules =
        ProcessingSteps::loadUserTextRules(settings, rulesFolder("long", {{"vocabulary.txt", words}}));
    auto provider = std::make_unique<ScriptedTranscription>("はい");
    const ScriptedTranscription& seen = *provider;
    const auto pipeline = ProcessingSteps::makePipeline(std::move(provider), rules); // owns `seen`
    const std::vector<std::string> lines = log.lines();
    // Stops the test before the indexing below could run past the end. The first line comes from
    // loading the rules and is not compared here.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "vocabulary prompt cut at a term boundary terms=32 of 40 chars=223 limit=224");
    EXPECT_EQ(lines[2], "vocabulary prompt terms=32 chars=223");
    // The separator before the term and the sentence ending right after it show that term 31, the
    // 32nd from zero, is whole and last.
    EXPECT_NE(seen.prompt.find("、専門用語31です。"), std::string::npos) << seen.prompt;
}

TEST(ProcessingSteps, CharacterCountsAreGraphemes) {
    // The second case separates graphemes from other counts: the emoji is 8 bytes and two code
    // points, the kana 6 bytes and two code points, yet each must count as 1. Spaces and
    // punctuation count as characters too.
    const struct {
        VoiceInputResult result;
        const char* line;
    } cases[] = {
        {{"えーと、今日は", "今日は"}, "process transcription ok rawChars=7 finalChars=3"},
        // A thumbs-up with a skin tone and a kana with a combining voicing mark: one character each.
        {{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xE3\x81\x8B\xE3\x82\x99"},
         "process transcription ok rawChars=1 finalChars=1"},
        {{"abc def", "abc def"}, "process transcription ok rawChars=7 finalChars=7"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ProcessingSteps::logTranscriptionOK(c.result);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

// A stock phrase in either the raw or the final text is enough, since cleanup can create or
// destroy the match. The recording must also be quiet: the phrase is dropped at -35 RMS and kept
// at -30. Quietness alone drops nothing, as ordinary text at -60 shows.
TEST(ProcessingSteps, HallucinationGateLooksAtBothTexts) {
    struct Case {
        const char* name;
        VoiceInputResult result;
        double rms;
        const char* logLine; // nullptr: kept
    };
    const Case cases[] = {
        {"raw is a stock phrase, final is not",
         {"ご視聴ありがとうございました", "ご視聴ありがとう"},
         -35.0,
         "process canceled common silence hallucination finalChars=8"},
        {"final is a stock phrase, raw is not",
         {"えーと、お疲れ様でした", "お疲れ様でした"},
         -35.0,
         "process canceled common silence hallucination finalChars=7"},
        {"neither", {"今日はいい天気です", "今日はいい天気です"}, -60.0, nullptr},
        {"loud enough to be real speech", {"お疲れ様でした", "お疲れ様でした"}, -30.0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Duration and peak are the same in every case, so the outcome depends on the texts and
        // the RMS.
        EXPECT_EQ(ProcessingSteps::dropAsHallucination(c.result, activity(2.0, c.rms, -10.0)),
                  c.logLine != nullptr);
        EXPECT_EQ(log.lines(),
                  c.logLine != nullptr ? std::vector<std::string>{c.logLine} : std::vector<std::string>{});
    }
}

// A quiet recording can come back as the vocabulary prompt itself. The text is dropped when it is
// the prompt or consists of nothing but terms, in any order and even a single one; other words
// beside a term keep it. At -25 RMS even the full prompt is kept.
TEST(ProcessingSteps, PromptBleedOfAQuietRecordingIsDropped) {
    const Vocabulary vocabulary = Vocabulary::parse("Sorvane\nGroq\nラーメンAPI\n");
    struct Case {
        const char* name;
        const char* text;
        double rms;
        bool drop;
    };
    const Case cases[] = {
        {"the prompt itself", "今日の話題は、Sorvane、Groq、ラーメンAPIです。", -45.0, true},
        {"the list of terms", "Sorvane、Groq、ラーメンAPI", -45.0, true},
        {"terms only, in another order", "Groq Sorvane。", -45.0, true},
        {"one term", "Groq", -45.0, true},
        {"a sentence that uses a term", "Groqで試した", -45.0, false},
        {"the prompt, but the audio is speech", "今日の話題は、Sorvane、Groq、ラーメンAPIです。", -25.0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(
            ProcessingSteps::dropAsHallucination({c.text, c.text}, activity(2.0, c.rms, -10.0), vocabulary),
            c.drop);
        EXPECT_EQ(log.lines().size(), c.drop ? 1u : 0u);
        if (c.drop) {
            // rfind with position 0 matches only at the start of the line, so this is a prefix
            // check that leaves the character count open.
            EXPECT_EQ(log.lines()[0].rfind("process canceled vocabulary prompt bleed finalChars=", 0), 0u);
        }
    }
    // Without a vocabulary, a quiet "Groq" is kept as before.
    EXPECT_FALSE(ProcessingSteps::dropAsHallucination({"Groq", "Groq"}, activity(2.0, -45.0, -10.0)));
}

// One capture takes all four calls, so their order matters. The text after "error=" is the
// exception's own message, for a VoiceInputError as for a plain std::runtime_error; the rate limit
// error builds its Japanese message around the provider name it is given.
TEST(ProcessingSteps, FailureLines) {
    LogCapture log;
    ProcessingSteps::logFailure(VoiceInputError::providerFailed("Groq transcription failed with HTTP 500."));
    ProcessingSteps::logFailure(VoiceInputError::providerRateLimited("groq"));
    ProcessingSteps::logFailure(std::runtime_error("connection refused"));
    ProcessingSteps::logMissingKey();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "process failed error=Groq transcription failed with HTTP 500.",
                               "process failed error=groq の無料枠またはレート制限に達しました。",
                               "process failed error=connection refused",
                               "process failed missing Groq API key",
                           }));
}

} // namespace
} // namespace sorvane
