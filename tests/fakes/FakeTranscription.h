#pragma once

#include "FakeBackgroundExecutor.h"
#include "core/pipeline/Providers.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::fakes {

/// Makes transcription providers that answer as the Groq client would: the scripted text, or for
/// an HTTP status outside 200...299 the Groq client's error (429: rate limited; any other: failed
/// with the status). Each transcription takes the scripted virtual time on its worker.
class FakeTranscription {
public:
    explicit FakeTranscription(std::shared_ptr<FakeBackgroundExecutor> executor)
        : executor_(std::move(executor)) {}

    /// The provider of one recording, as built with `apiKey`.
    std::unique_ptr<TranscriptionProvider> makeProvider(const std::string& apiKey);

    void setText(std::string text) { text_ = std::move(text); }
    /// The HTTP status the service answers with; 200...299 means success.
    void setStatus(int status) { status_ = status; }
    void setDelay(double seconds) { delay_ = seconds; }
    /// The next transcription throws HTTPTransportError(message), as a transport failure would.
    /// Called again, the transcription after it fails the same way, and so on.
    void failNextWithTransportError(std::string message) {
        nextTransportFailures_.push_back(std::move(message));
    }
    /// The next transcriptions answer these statuses in turn (429 with its Retry-After seconds when
    /// given), then the standing status again.
    void answerNext(int status, std::optional<double> retryAfterSeconds = std::nullopt) {
        nextAnswers_.push_back({status, retryAfterSeconds});
    }
    /// With a standing 429: the Retry-After seconds it carries.
    void setRetryAfter(std::optional<double> seconds) { retryAfter_ = seconds; }

    int requestCount() const { return requestCount_; }
    /// The keys the providers were built with (for tests that check the key reaches the provider
    /// and nothing else).
    const std::vector<std::string>& keysUsed() const { return keysUsed_; }
    const std::vector<std::string>& languageHints() const { return languageHints_; }

private:
    class Provider;
    std::string transcribe(const std::string& languageHint);

    std::shared_ptr<FakeBackgroundExecutor> executor_;
    std::string text_ = "こんにちは";
    int status_ = 200;
    std::optional<double> retryAfter_;
    struct Answer {
        int status;
        std::optional<double> retryAfter;
    };
    std::deque<Answer> nextAnswers_;
    double delay_ = 0.5;
    std::deque<std::string> nextTransportFailures_;
    int requestCount_ = 0;
    std::vector<std::string> keysUsed_;
    std::vector<std::string> languageHints_;
};

} // namespace sorvane::fakes
