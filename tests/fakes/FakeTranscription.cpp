/*
 * Plays the transcription service from a script. The providers it makes only forward to their
 * FakeTranscription, so they share its counters and queues. Each request spends the delay first,
 * then takes a queued transport failure, else a queued answer, else the standing status.
 */
#include "FakeTranscription.h"

#include "core/net/HTTPClient.h"

#include <stdexcept>

namespace sorvane::fakes {

class FakeTranscription::Provider final : public TranscriptionProvider {
public:
    explicit Provider(FakeTranscription& owner) : owner_(owner) {}
    const std::string& id() const override { return id_; }
    std::string transcribe(const std::filesystem::path&, const std::string& languageHint) const override {
        return owner_.transcribe(languageHint);
    }

private:
    // A plain reference: the FakeTranscription must outlive its providers.
    FakeTranscription& owner_;
    const std::string id_ = "groq-whisper-large-v3";
};

std::unique_ptr<TranscriptionProvider> FakeTranscription::makeProvider(const std::string& apiKey) {
    keysUsed_.push_back(apiKey);
    return std::make_unique<Provider>(*this);
}

std::string FakeTranscription::transcribe(const std::string& languageHint) {
    ++requestCount_;
    languageHints_.push_back(languageHint);
    executor_->spend(delay_);
    // A transport failure leaves the queued answers alone: with one failure and one 429 queued,
    // the first request throws HTTPTransportError and the second is rate limited.
    if (!nextTransportFailures_.empty()) {
        const std::string message = nextTransportFailures_.front();
        nextTransportFailures_.pop_front();
        throw HTTPTransportError(message);
    }
    int status = status_;
    std::optional<double> retryAfter = retryAfter_;
    if (!nextAnswers_.empty()) {
        status = nextAnswers_.front().status;
        // Replaces the standing value even when empty, so a queued 429 without seconds carries
        // none.
        retryAfter = nextAnswers_.front().retryAfter;
        nextAnswers_.pop_front();
    }
    if (status == 429) {
        throw VoiceInputError::providerRateLimited("groq", retryAfter);
    }
    if (status < 200 || status > 299) {
        throw VoiceInputError::providerFailed(
            "Groq transcription failed with HTTP " + std::to_string(status) + ".", status);
    }
    return text_;
}

} // namespace sorvane::fakes
