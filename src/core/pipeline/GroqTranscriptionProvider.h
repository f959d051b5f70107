#pragma once

#include "core/net/GroqEndpoint.h"
#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"

#include <filesystem>
#include <memory>
#include <string>

namespace sorvane {

/// Speech to text with the Groq service (model whisper-large-v3): uploads the audio file as a
/// multipart form and returns the "text" of the JSON answer, untrimmed.
///
/// Failures: std::system_error when the audio file cannot be read (before any request),
/// HTTPTransportError when no answer arrives, VoiceInputError for status 429 and any status
/// outside 200...299, ResponseDecodingError for a 2xx body without a string "text".
class GroqTranscriptionProvider final : public TranscriptionProvider {
public:
    GroqTranscriptionProvider(std::string apiKey, std::unique_ptr<HTTPClient> httpClient,
                              std::string baseURL = GroqEndpoint::defaultBaseURL);

    const std::string& id() const override { return id_; }
    std::string transcribe(const std::filesystem::path& audioFileURL,
                           const std::string& languageHint) const override;
    /// Sent as the form's "prompt" part, after "language" and before "file"; with an empty prompt
    /// the part is left out and the request is the same as without one.
    void setPrompt(std::string prompt) override { prompt_ = std::move(prompt); }

    /// The "text" of a 2xx answer's body, untrimmed; throws ResponseDecodingError (whose message
    /// never quotes the body) for anything else, a number too large for a double included.
    static std::string decodeAnswer(const std::string& body);

private:
    std::string multipartBody(const std::filesystem::path& audioFileURL, const std::string& languageHint,
                              const std::string& boundary) const;

    const std::string id_ = "groq-whisper-large-v3";
    std::string apiKey_;
    std::unique_ptr<HTTPClient> httpClient_;
    std::string endpointURL_;
    std::string prompt_;
};

} // namespace sorvane
