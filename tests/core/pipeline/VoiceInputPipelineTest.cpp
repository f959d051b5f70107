/*
 * Runs the voice input pipeline against fake providers and follows a text through it:
 * transcription, removal of control characters and outer white space, cleanup with the profile's
 * prompt, the same removal again, then a result holding both texts. The pipeline owns its
 * providers, so the fakes write their arguments to a Calls object that the test holds as well. A
 * text that is empty at either stage ends the run with an error of its own kind, while a
 * provider's exception comes out as it was thrown. Further tests pin the error type used in these
 * checks and the provider that leaves a text alone.
 */
#include "core/pipeline/VoiceInputPipeline.h"

#include "core/pipeline/Providers.h"
#include "core/pipeline/VoiceProfile.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

using namespace sorvane;

namespace {

/// What the fake providers were given, shared with the test.
struct Calls {
    // Audio path, then language hint; one entry for each call, in call order.
    std::vector<std::pair<std::filesystem::path, std::string>> transcribe;
    // Transcript as the cleanup received it, then the prompt. It stays empty when a run ends
    // before the cleanup, which the tests use as proof of that.
    std::vector<std::pair<std::string, std::string>> clean;
};

// Gives a fixed text or throws a fixed exception, depending on the constructor; a null failure_
// selects the text. transcribe() is const and can still record, because the constness of a
// shared_ptr member does not reach the object it points to.
class FakeTranscription final : public TranscriptionProvider {
public:
    FakeTranscription(std::shared_ptr<Calls> calls, std::string answer)
        : calls_(std::move(calls)), answer_(std::move(answer)) {}
    FakeTranscription(std::shared_ptr<Calls> calls, std::exception_ptr failure)
        : calls_(std::move(calls)), failure_(std::move(failure)) {}
    const std::string& id() const override { return id_; }
    std::string transcribe(const std::filesystem::path& audioFileURL,
                           const std::string& languageHint) const override {
        // Recorded before the throw, so a failing call is counted too.
        calls_->transcribe.emplace_back(audioFileURL, languageHint);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return answer_;
    }

private:
    std::string id_ = "fake-stt";
    std::shared_ptr<Calls> calls_;
    std::string answer_;
    std::exception_ptr failure_;
};

class FakeCleanup final : public CleanupProvider {
public:
    /// Without an answer it returns the transcript wrapped in brackets.
    explicit FakeCleanup(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    // Here nullopt and an empty string differ: nullopt selects the brackets, while "" makes
    // clean() return an empty text, which the test for empty cleanup results needs.
    FakeCleanup(std::shared_ptr<Calls> calls, const std::optional<std::string>& answer)
        : calls_(std::move(calls)), answer_(answer) {}
    FakeCleanup(std::shared_ptr<Calls> calls, std::exception_ptr failure)
        : calls_(std::move(calls)), failure_(std::move(failure)) {}
    const std::string& id() const override { return id_; }
    std::string clean(const std::string& transcript, const std::string& prompt) const override {
        calls_->clean.emplace_back(transcript, prompt);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return answer_ ? *answer_ : "[" + transcript + "]";
    }

private:
    std::string id_ = "fake-cleanup";
    std::shared_ptr<Calls> calls_;
    std::optional<std::string> answer_;
    std::exception_ptr failure_;
};

// Starts from the default profile and replaces just the two fields whose way to the providers is
// tested.
VoiceProfile profileWith(std::string hint, std::string prompt) {
    VoiceProfile profile = VoiceProfile::defaultJapanese();
    profile.sttLanguageHint = std::move(hint);
    profile.cleanupPrompt = std::move(prompt);
    return profile;
}

} // namespace

TEST(VoiceInputErrorTest, DescriptionsAreExact) {
    struct Case {
        VoiceInputError error;
        VoiceInputError::Kind kind;
        const char* payload;
        const char* description;
    };
    // For a rate limit the payload is the provider's name and the description adds a sentence to
    // it. For providerFailed the payload itself is the description, even when empty. The two kinds
    // for empty texts have a fixed description and an empty payload.
    const Case cases[] = {
        {VoiceInputError::providerRateLimited("groq"), VoiceInputError::Kind::providerRateLimited, "groq",
         "groq の無料枠またはレート制限に達しました。"},
        {VoiceInputError::providerRateLimited("groq-cleanup"), VoiceInputError::Kind::providerRateLimited,
         "groq-cleanup", "groq-cleanup の無料枠またはレート制限に達しました。"},
        {VoiceInputError::providerFailed("Groq transcription failed with HTTP 401."),
         VoiceInputError::Kind::providerFailed, "Groq transcription failed with HTTP 401.",
         "Groq transcription failed with HTTP 401."},
        {VoiceInputError::providerFailed(""), VoiceInputError::Kind::providerFailed, "", ""},
        {VoiceInputError::emptyTranscript(), VoiceInputError::Kind::emptyTranscript, "",
         "音声認識結果が空でした。"},
        {VoiceInputError::emptyCleanedText(), VoiceInputError::Kind::emptyCleanedText, "",
         "清書結果が空でした。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.payload(), c.payload);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // what() gives the same text as errorDescription(), so it makes no difference which of
        // them a message is taken from.
        EXPECT_STREQ(c.error.what(), c.description);
    }
    // The rate-limit literal starts with one ASCII space (0x20), not an ideographic one.
    const std::string d = VoiceInputError::providerRateLimited("x").errorDescription();
    ASSERT_GE(d.size(), 2u);
    // Byte 0 is the one-letter payload, so byte 1 is the first of the literal. An ideographic
    // space takes three bytes in UTF-8 and could not match here.
    EXPECT_EQ(d.substr(0, 2), "x ");
    EXPECT_EQ(d.find("\u3000"), std::string::npos);
}

TEST(VoiceInputErrorTest, EqualityComparesCaseAndPayload) {
    using E = VoiceInputError;
    EXPECT_EQ(E::providerFailed("a"), E::providerFailed("a"));
    EXPECT_NE(E::providerFailed("a"), E::providerFailed("b"));
    EXPECT_NE(E::providerFailed("groq"), E::providerRateLimited("groq"));
    EXPECT_EQ(E::providerRateLimited("groq"), E::providerRateLimited("groq"));
    // Both payloads are empty, so the kind alone tells these apart. The pipeline tests below rely
    // on that to know which stage came up empty.
    EXPECT_NE(E::emptyTranscript(), E::emptyCleanedText());
    EXPECT_EQ(E::emptyCleanedText(), E::emptyCleanedText());
}

TEST(NoCleanupProviderTest, ReturnsTheTranscriptUnchangedForAnyPrompt) {
    const NoCleanupProvider provider;
    EXPECT_EQ(provider.id(), "none");
    for (const std::string& prompt :
         {std::string(), std::string("何でもいい"), VoiceProfile::defaultJapanese().cleanupPrompt}) {
        // Even the outer spaces and the line break stay: trimming is the pipeline's work, not this
        // provider's.
        EXPECT_EQ(provider.clean("  えーと、そのまま \n", prompt), "  えーと、そのまま \n");
        EXPECT_EQ(provider.clean("", prompt), "");
    }
}

TEST(VoiceInputPipelineTest, TrimsBothTextsAndHandsTheTrimmedTranscriptToTheCleanup) {
    struct Case {
        const char* name;
        std::string transcript;
        std::optional<std::string> cleaned; // nullopt: the fake brackets the transcript
        std::string expectedRaw;
        std::string expectedFinal;
    };
    // White space must be trimmed after the controls are gone. In the case with controls at the
    // ends, the space stands between an escape sequence and U+202E and reaches the edge only once
    // the sequence is removed; trimming first would leave " word". An escape sequence goes
    // together with its printable letters, so "te\x1b[2Jxt" becomes "text", and "\r\n" turns into
    // "\n".
    const Case cases[] = {
        {"leading space, trailing line break", " word\n", std::nullopt, "word", "[word]"},
        {"ideographic spaces", "\u3000今日は晴れ\u3000", std::nullopt, "今日は晴れ", "[今日は晴れ]"},
        {"inner white space stays", "a  b\nc", " x \n y\t", "a  b\nc", "x \n y"},
        {"cleanup result trimmed", "text", "\u2028\u00A0done\r\n", "text", "done"},
        // Both texts are made deliverable before anyone sees them: the cleanup too gets the safe
        // transcript, and what the cleanup adds is taken out again.
        {"transcript escape sequence", "touch MARK\x1b[201~\n#", std::nullopt, "touch MARK\n#",
         "[touch MARK\n#]"},
        {"transcript controls at the ends", "\x1b]0;t\x07 \u202eword\u200b\x00", std::nullopt, "word",
         "[word]"},
        {"cleanup adds controls", "text", "te\x1b[2Jxt\r\nmore\x7f", "text", "text\nmore"},
    };
    for (const auto& c : cases) {
        auto calls = std::make_shared<Calls>();
        VoiceInputPipeline pipeline(std::make_unique<FakeTranscription>(calls, c.transcript),
                                    std::make_unique<FakeCleanup>(calls, c.cleaned));
        const VoiceInputResult result = pipeline.run("/tmp/a.m4a", profileWith("ja", "P"));
        EXPECT_EQ(result, (VoiceInputResult{c.expectedRaw, c.expectedFinal})) << c.name;
        // Ends the test when the cleanup was not called, as clean[0] would then read from an empty
        // vector.
        ASSERT_EQ(calls->clean.size(), 1u) << c.name;
        EXPECT_EQ(calls->clean[0].first, c.expectedRaw) << c.name;
    }
}

TEST(VoiceInputPipelineTest, PassesTheFileTheHintAndThePromptExactly) {
    // With the second pair, an empty hint and an empty prompt must arrive as they are and not be
    // replaced by the default profile's values.
    for (const auto& [hint, prompt] :
         {std::pair<std::string, std::string>{"ja", "整えて"}, std::pair<std::string, std::string>{"", ""}}) {
        auto calls = std::make_shared<Calls>();
        VoiceInputPipeline pipeline(std::make_unique<FakeTranscription>(calls, "x"),
                                    std::make_unique<FakeCleanup>(calls));
        pipeline.run("/recordings/Sorvane-1.m4a", profileWith(hint, prompt));
        ASSERT_EQ(calls->transcribe.size(), 1u);
        EXPECT_EQ(calls->transcribe[0].first, std::filesystem::path("/recordings/Sorvane-1.m4a"));
        EXPECT_EQ(calls->transcribe[0].second, hint);
        ASSERT_EQ(calls->clean.size(), 1u);
        EXPECT_EQ(calls->clean[0].second, prompt);
    }
}

TEST(VoiceInputPipelineTest, EmptyTranscriptFailsWithoutCallingTheCleanup) {
    // The third text holds printable characters, but only inside escape sequences. Its last
    // sequence has no terminator and is removed up to the end of the text, AA included, so that
    // just a space remains. Emptiness is therefore judged after the removal, not on the text as it
    // came in.
    for (const std::string transcript : {"", " \u3000\n\r\n\t\u3000 ", "\x1b[201~\u200b\x07 \x1b]52;c;AA"}) {
        auto calls = std::make_shared<Calls>();
        VoiceInputPipeline pipeline(std::make_unique<FakeTranscription>(calls, transcript),
                                    std::make_unique<FakeCleanup>(calls));
        try {
            pipeline.run("/a.m4a", VoiceProfile::defaultJapanese());
            ADD_FAILURE() << "expected emptyTranscript";
        } catch (const VoiceInputError& error) {
            EXPECT_EQ(error, VoiceInputError::emptyTranscript());
        }
        // Shows that the check sits between the two providers: no cleanup request is spent on a
        // recording without words.
        EXPECT_TRUE(calls->clean.empty());
    }
}

TEST(VoiceInputPipelineTest, WhiteSpaceOnlyCleanupFailsWithEmptyCleanedText) {
    // The third answer is two cursor-up sequences and a carriage return, so here too a text counts
    // as empty by what is left after the removal.
    for (const std::string cleaned : {"", " \n\u3000", "\x1b[A\x1b[A\r"}) {
        auto calls = std::make_shared<Calls>();
        // The transcript is a good one, so the error can only come from the cleanup's answer.
        VoiceInputPipeline pipeline(std::make_unique<FakeTranscription>(calls, "はい"),
                                    std::make_unique<FakeCleanup>(calls, cleaned));
        try {
            pipeline.run("/a.m4a", VoiceProfile::defaultJapanese());
            // Reached only when run() returns. Without this line the test would pass for a
            // pipeline that throws nothing, as its other checks sit in the handler.
            ADD_FAILURE() << "expected emptyCleanedText";
        } catch (const VoiceInputError& error) {
            EXPECT_EQ(error, VoiceInputError::emptyCleanedText());
            EXPECT_STREQ(error.what(), "清書結果が空でした。");
        }
    }
}

// Each block lets one provider fail and expects the same exception out of run(). Code that decides
// by the type of an error, as TranscriptionRetry::decide() does, would choose wrongly if the
// pipeline wrapped or replaced it.
TEST(VoiceInputPipelineTest, ProviderFailuresPassThroughUnchanged) {
    {
        auto calls = std::make_shared<Calls>();
        VoiceInputPipeline pipeline(
            std::make_unique<FakeTranscription>(
                calls, std::make_exception_ptr(VoiceInputError::providerRateLimited("groq"))),
            std::make_unique<FakeCleanup>(calls));
        try {
            pipeline.run("/a.m4a", VoiceProfile::defaultJapanese());
            ADD_FAILURE();
        } catch (const VoiceInputError& error) {
            EXPECT_EQ(error, VoiceInputError::providerRateLimited("groq"));
        }
        EXPECT_TRUE(calls->clean.empty());
    }
    {
        // Errors of other types keep their type and text.
        auto calls = std::make_shared<Calls>();
        // Kept as a named object because the standard library builds what() from "gone" and the
        // code's message, and the wording varies between platforms. The check below compares with
        // this object's text instead of a literal.
        const auto fileError =
            std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "gone");
        VoiceInputPipeline pipeline(
            std::make_unique<FakeTranscription>(calls, std::make_exception_ptr(fileError)),
            std::make_unique<FakeCleanup>(calls));
        try {
            pipeline.run("/a.m4a", VoiceProfile::defaultJapanese());
            ADD_FAILURE();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_such_file_or_directory));
            EXPECT_STREQ(error.what(), fileError.what());
        }
    }
    {
        // The transcription succeeds here, so a usable transcript exists when the cleanup fails;
        // run() still throws and does not fall back to the raw text.
        auto calls = std::make_shared<Calls>();
        VoiceInputPipeline pipeline(
            std::make_unique<FakeTranscription>(calls, "ok"),
            std::make_unique<FakeCleanup>(calls,
                                          std::make_exception_ptr(std::runtime_error("transport down"))));
        try {
            pipeline.run("/a.m4a", VoiceProfile::defaultJapanese());
            ADD_FAILURE();
        } catch (const VoiceInputError&) {
            // Handlers are tried in order, so this one has to stand before the one for
            // std::runtime_error: it catches a wrapped failure even if VoiceInputError derives
            // from that class.
            ADD_FAILURE() << "a cleanup failure must not be wrapped";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "transport down");
        }
    }
}

TEST(VoiceInputPipelineTest, RunsAreIndependent) {
    auto calls = std::make_shared<Calls>();
    // One const pipeline serves both runs, and the hint and prompt come from the profile given to
    // each run. The shared log keeps growing, so entry 1 belongs to the second run.
    const VoiceInputPipeline pipeline(std::make_unique<FakeTranscription>(calls, " a "),
                                      std::make_unique<FakeCleanup>(calls));
    EXPECT_EQ(pipeline.run("/1.m4a", profileWith("ja", "p1")), (VoiceInputResult{"a", "[a]"}));
    EXPECT_EQ(pipeline.run("/2.m4a", profileWith("en", "p2")), (VoiceInputResult{"a", "[a]"}));
    ASSERT_EQ(calls->transcribe.size(), 2u);
    EXPECT_EQ(calls->transcribe[1].second, "en");
    EXPECT_EQ(calls->clean[1].second, "p2");
    // The accessors give back the providers handed to the constructor, recognisable by the ids of
    // the fakes.
    EXPECT_EQ(pipeline.transcriptionProvider().id(), "fake-stt");
    EXPECT_EQ(pipeline.cleanupProvider().id(), "fake-cleanup");
}

TEST(VoiceInputPipelineTest, RefusesMissingProviders) {
    auto calls = std::make_shared<Calls>();
    // A null provider is refused on construction, in either place, so the mistake shows up where
    // the pipeline is built and not at the first run().
    EXPECT_THROW(VoiceInputPipeline(nullptr, std::make_unique<FakeCleanup>(calls)), std::invalid_argument);
    EXPECT_THROW(VoiceInputPipeline(std::make_unique<FakeTranscription>(calls, "x"), nullptr),
                 std::invalid_argument);
}
