#pragma once

#include "FakeBackgroundExecutor.h"
#include "core/pipeline/Providers.h"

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
    /// The next transcription throws std::runtime_error(message), as a transport failure would.
    void failNextWithTransportError(std::string message) { nextTransportFailure_ = std::move(message); }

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
    double delay_ = 0.5;
    std::optional<std::string> nextTransportFailure_;
    int requestCount_ = 0;
    std::vector<std::string> keysUsed_;
    std::vector<std::string> languageHints_;
};

} // namespace sorvane::fakes
