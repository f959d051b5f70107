#include "FakeTranscription.h"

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
    if (nextTransportFailure_) {
        const std::string message = *nextTransportFailure_;
        nextTransportFailure_.reset();
        throw std::runtime_error(message);
    }
    if (status_ == 429) {
        throw VoiceInputError::providerRateLimited("groq");
    }
    if (status_ < 200 || status_ > 299) {
        throw VoiceInputError::providerFailed("Groq transcription failed with HTTP " +
                                              std::to_string(status_) + ".");
    }
    return text_;
}

} // namespace sorvane::fakes
