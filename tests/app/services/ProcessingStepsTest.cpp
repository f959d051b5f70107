#include "app/ProcessingSteps.h"

#include "app/services/ServicesTestSupport.h"
#include "fakes/FakeSettings.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

namespace sorvane {
namespace {

using sorvane::testing::LogCapture;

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
    for (const auto& [summary, line] : cases) {
        LogCapture log;
        ProcessingSteps::logActivity(summary);
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    }
}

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
        const std::vector<std::string> expected =
            c.drop
                ? std::vector<std::string>{std::string(
                                               "process canceled empty audio before transcription source=") +
                                           c.source}
                : std::vector<std::string>{};
        EXPECT_EQ(log.lines(), expected);
    }
}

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
    std::string transcribe(const std::filesystem::path& audioFileURL,
                           const std::string& languageHint) const override {
        lastFile = audioFileURL;
        lastLanguage = languageHint;
        return answer_;
    }
    mutable std::filesystem::path lastFile;
    mutable std::string lastLanguage;

private:
    std::string id_ = "scripted";
    std::string answer_;
};

TEST(ProcessingSteps, PipelineIsTheGivenTranscriptionAndTheRuleBasedCleanup) {
    LogCapture log;
    auto provider = std::make_unique<ScriptedTranscription>("えーと、今日はいい天気です。");
    const ScriptedTranscription& seen = *provider;
    const std::unique_ptr<VoiceInputPipeline> pipeline = ProcessingSteps::makePipeline(std::move(provider));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"cleanup provider=rule-based-filler-removal",
                                                     "process transcription begin"}));
    EXPECT_EQ(pipeline->transcriptionProvider().id(), "scripted");
    EXPECT_EQ(pipeline->cleanupProvider().id(), "rule-based-filler-removal");

    const VoiceInputResult result =
        pipeline->run("/tmp/recording.m4a", ProcessingSteps::profile(PasteMode::pasteOnly));
    EXPECT_EQ(result.rawTranscript, "えーと、今日はいい天気です。");
    EXPECT_EQ(result.finalText, "今日はいい天気です。");
    EXPECT_EQ(seen.lastFile, "/tmp/recording.m4a");
    EXPECT_EQ(seen.lastLanguage, "ja");
}

TEST(ProcessingSteps, UserTextRulesComeFromTheReplacementsFileAndTheSettings) {
    std::filesystem::create_directories(sorvane::testing::privateConfigHome());
    const std::filesystem::path file = sorvane::testing::privateConfigHome() / "rules-test.tsv";
    std::ofstream(file) << "# mine\nそるべいん\tSorvane\nbroken line\nえーあい\tAI\n";
    fakes::FakeSettings settings;
    settings.setString("punctuation", "、。");
    settings.setString("numbers", "all");

    LogCapture log;
    const UserTextRules rules = ProcessingSteps::loadUserTextRules(settings, file);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "textRules replacements skipped line=3 reason=no TAB between the wrong and "
                               "the right text",
                               "textRules setting ignored numbers value not understood (one of keep|digits)",
                               "textRules replacements=2 punctuation=、。 asciiWidth=keep latinSpacing=keep "
                               "numbers=keep",
                           }));
    log.clear();

    const std::unique_ptr<VoiceInputPipeline> pipeline = ProcessingSteps::makePipeline(
        std::make_unique<ScriptedTranscription>("えーと、そるべいんでえーあいを使う."), rules);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"cleanup provider=rule-based-filler-removal",
                                                     "process transcription begin"}));
    const VoiceInputResult result =
        pipeline->run("/tmp/recording.m4a", ProcessingSteps::profile(PasteMode::pasteOnly));
    EXPECT_EQ(result.rawTranscript, "えーと、そるべいんでえーあいを使う.");
    EXPECT_EQ(result.finalText, "SorvaneでAIを使う。");
    std::filesystem::remove(file);
}

TEST(ProcessingSteps, NoRulesFileAndNoStyleSettingsLogNothingAndChangeNothing) {
    const fakes::FakeSettings settings;
    LogCapture log;
    const UserTextRules rules =
        ProcessingSteps::loadUserTextRules(settings, sorvane::testing::privateConfigHome() / "absent.tsv");
    EXPECT_TRUE(rules.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    // A folder where the file should be is reported, and no rule comes of it.
    std::filesystem::create_directories(sorvane::testing::privateConfigHome());
    const UserTextRules fromFolder =
        ProcessingSteps::loadUserTextRules(settings, sorvane::testing::privateConfigHome());
    EXPECT_TRUE(fromFolder.empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"textRules replacements unreadable error=not a regular file"});
}

TEST(ProcessingSteps, CharacterCountsAreGraphemes) {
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
        EXPECT_EQ(ProcessingSteps::dropAsHallucination(c.result, activity(2.0, c.rms, -10.0)),
                  c.logLine != nullptr);
        EXPECT_EQ(log.lines(),
                  c.logLine != nullptr ? std::vector<std::string>{c.logLine} : std::vector<std::string>{});
    }
}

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
