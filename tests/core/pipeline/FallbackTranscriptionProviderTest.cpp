#include "core/pipeline/FallbackTranscriptionProvider.h"

#include "core/net/HTTPClient.h"
#include "core/pipeline/ResponseDecodingError.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <system_error>
#include <vector>

using namespace sorvane;

namespace {

/// Answers with a text or throws what it is told, and counts its calls.
class ScriptedProvider final : public TranscriptionProvider {
public:
    ScriptedProvider(std::function<std::string()> answer, int& calls)
        : answer_(std::move(answer)), calls_(calls) {}
    const std::string& id() const override { return id_; }
    std::string transcribe(const std::filesystem::path&, const std::string&) const override {
        // Counted before answering, so a call that ends in an exception is counted too.
        ++calls_;
        return answer_();
    }

private:
    const std::string id_ = "scripted";
    std::function<std::string()> answer_;
    // A reference, so the const transcribe() can still count and the test can read the total
    // although the provider is owned elsewhere. The integer must outlive the provider.
    int& calls_;
};

struct Outcome {
    std::string text; ///< the result, or the failure's description
    bool failed = false;
    int fallbackCalls = 0;
    std::vector<std::string> reasons;
};

Outcome run(std::function<std::string()> firstAnswer, bool fallbackAvailable = true) {
    Outcome outcome;
    int firstCalls = 0;
    FallbackTranscriptionProvider provider(
        std::make_unique<ScriptedProvider>(std::move(firstAnswer), firstCalls),
        [&]() -> std::unique_ptr<TranscriptionProvider> {
            // A null pointer plays the part of a fallback that cannot be built. The lambda spells
            // out its return type because nullptr and the scripted provider's pointer would
            // otherwise deduce to different types.
            if (!fallbackAvailable) {
                return nullptr;
            }
            return std::make_unique<ScriptedProvider>([] { return std::string("fallback text"); },
                                                      outcome.fallbackCalls);
        },
        [&](const std::string& reason) { outcome.reasons.push_back(reason); });
    EXPECT_EQ(provider.id(), "scripted");
    try {
        outcome.text = provider.transcribe("/nowhere.m4a", "ja");
    } catch (const std::exception& e) {
        outcome.failed = true;
        // The exception's description takes the place of the result, so a test must look at failed
        // to know which of the two it holds.
        outcome.text = e.what();
    }
    // Holds for success and failure alike: the first provider is not retried, whatever it throws.
    EXPECT_EQ(firstCalls, 1);
    return outcome;
}

} // namespace

TEST(FallbackTranscriptionProviderTest, ConnectionErrorsTimeOutsAndServerErrorsGoOnceToTheFallback) {
    struct Case {
        const char* name;
        std::function<std::string()> first;
        // The text the callback must receive: "connection error: " plus the message for a
        // transport error, or "HTTP " plus the status, so status 503 gives "HTTP 503".
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"refused", []() -> std::string { throw HTTPTransportError("Couldn't connect to server"); },
         "connection error: Couldn't connect to server"},
        {"time-out", []() -> std::string { throw HTTPTransportError("Timeout was reached"); },
         "connection error: Timeout was reached"},
        {"503", []() -> std::string { throw VoiceInputError::providerFailed("x", 503); }, "HTTP 503"},
        {"500", []() -> std::string { throw VoiceInputError::providerFailed("x", 500); }, "HTTP 500"},
        {"not HTTP", []() -> std::string { throw VoiceInputError::providerFailed("x", 0); }, "HTTP 0"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.first);
        EXPECT_FALSE(outcome.failed) << c.name << ": " << outcome.text;
        EXPECT_EQ(outcome.text, "fallback text") << c.name;
        EXPECT_EQ(outcome.fallbackCalls, 1) << c.name;
        // Comparing whole vectors also proves that the switch was reported exactly once.
        EXPECT_EQ(outcome.reasons, std::vector<std::string>{c.reason}) << c.name;
    }
}

TEST(FallbackTranscriptionProviderTest, ClientErrorsAndLocalFailuresNeverFallBack) {
    struct Case {
        const char* name;
        std::function<std::string()> first;
        std::string description;
    };
    // A failure without a status differs from the status 0 in the table above: 0 goes to the
    // fallback, a missing status does not. For the unreadable file, std::system_error appends the
    // text of ENOENT to "cannot read", which gives the longer description.
    const std::vector<Case> cases = {
        {"401", []() -> std::string { throw VoiceInputError::providerFailed("HTTP 401.", 401); },
         "HTTP 401."},
        {"400", []() -> std::string { throw VoiceInputError::providerFailed("HTTP 400.", 400); },
         "HTTP 400."},
        {"429", []() -> std::string { throw VoiceInputError::providerRateLimited("groq"); },
         "groq の無料枠またはレート制限に達しました。"},
        {"failure without status", []() -> std::string { throw VoiceInputError::providerFailed("boom"); },
         "boom"},
        {"answer not understood", []() -> std::string { throw ResponseDecodingError("no text"); }, "no text"},
        {"file unreadable",
         []() -> std::string { throw std::system_error(ENOENT, std::generic_category(), "cannot read"); },
         "cannot read: No such file or directory"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.first);
        EXPECT_TRUE(outcome.failed) << c.name;
        // The caller gets the first provider's own message, with nothing added on the way.
        EXPECT_EQ(outcome.text, c.description) << c.name;
        EXPECT_EQ(outcome.fallbackCalls, 0) << c.name;
        EXPECT_TRUE(outcome.reasons.empty()) << c.name;
    }
}

TEST(FallbackTranscriptionProviderTest,
     SuccessNeverBuildsTheFallbackAndAnUnusableFallbackLeavesTheFirstError) {
    Outcome outcome = run([] { return std::string("first text"); });
    EXPECT_EQ(outcome.text, "first text");
    EXPECT_EQ(outcome.fallbackCalls, 0);

    // A 502 is a server error like the 500 and 503 above, but here the factory returns null. The
    // first error must then survive, and no reason may be reported since no switch took place.
    outcome = run([]() -> std::string { throw VoiceInputError::providerFailed("first failed", 502); },
                  /*fallbackAvailable=*/false);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.text, "first failed");
    EXPECT_TRUE(outcome.reasons.empty());
}

TEST(FallbackTranscriptionProviderTest, AFailingFallbackReportsItsOwnError) {
    int firstCalls = 0;
    int secondCalls = 0;
    // No reason callback is passed, so the provider must also work without one.
    FallbackTranscriptionProvider provider(
        std::make_unique<ScriptedProvider>([]() -> std::string { throw HTTPTransportError("refused"); },
                                           firstCalls),
        [&] {
            return std::make_unique<ScriptedProvider>(
                []() -> std::string { throw VoiceInputError::providerFailed("second failed", 503); },
                secondCalls);
        });
    // The inner catch checks the message and throws again, because EXPECT_THROW needs to see the
    // exception leave the statement. An exception of another type skips the catch and fails the
    // outer check.
    EXPECT_THROW(
        try { provider.transcribe("/a.m4a", "ja"); } catch (const VoiceInputError& e) {
            EXPECT_EQ(e.payload(), "second failed");
            throw;
        },
        VoiceInputError);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 1); // once: no second round
}

TEST(FallbackTranscriptionProviderTest, BothServersGetThePromptAndTheSegmentRulesAndObservers) {
    /// Keeps what it is told; the first one fails without an answer.
    struct Told {
        std::string prompt;
        std::optional<bool> segmentFilter;
        std::function<void(const DroppedSegment&)> dropped;
        std::function<void(std::size_t)> limit;
    };
    class Listening final : public TranscriptionProvider {
    public:
        Listening(Told& told, bool fails) : told_(told), fails_(fails) {}
        const std::string& id() const override { return id_; }
        std::string transcribe(const std::filesystem::path&, const std::string&) const override {
            if (fails_) {
                throw HTTPTransportError("connection refused");
            }
            return "text";
        }
        void setPrompt(std::string prompt) override { told_.prompt = std::move(prompt); }
        void setSegmentFilterEnabled(bool enabled) override { told_.segmentFilter = enabled; }
        void setDroppedSegmentObserver(std::function<void(const DroppedSegment&)> observer) override {
            told_.dropped = std::move(observer);
        }
        void setSegmentLimitObserver(std::function<void(std::size_t)> observer) override {
            told_.limit = std::move(observer);
        }

    private:
        const std::string id_ = "listening";
        Told& told_;
        bool fails_;
    };
    Told first;
    Told second;
    FallbackTranscriptionProvider provider(std::make_unique<Listening>(first, true),
                                           [&] { return std::make_unique<Listening>(second, false); });
    std::vector<std::string> heard;
    provider.setPrompt("語彙");
    provider.setSegmentFilterEnabled(false);
    provider.setDroppedSegmentObserver(
        [&](const DroppedSegment& d) { heard.push_back("dropped " + d.text); });
    provider.setSegmentLimitObserver([&](std::size_t n) { heard.push_back("limit " + std::to_string(n)); });
    EXPECT_EQ(provider.transcribe("/nowhere.m4a", "ja"), "text");
    for (Told* told : {&first, &second}) {
        EXPECT_EQ(told->prompt, "語彙");
        EXPECT_EQ(told->segmentFilter, false);
        ASSERT_TRUE(told->dropped && told->limit);
        told->dropped(DroppedSegment{0, SegmentDropReason::noSpeech, "x"});
        told->limit(5000);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"dropped x", "limit 5000", "dropped x", "limit 5000"}));
}
