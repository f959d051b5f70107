#pragma once

#include "core/net/GroqEndpoint.h"
#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace sorvane {

/// Speech to text with the Groq service (model whisper-large-v3), or with any server that takes
/// the same OpenAI-style request: uploads the audio file as a multipart form and returns the
/// "text" of the JSON answer, untrimmed.
///
/// Failures: std::system_error when the audio file cannot be read (before any request),
/// HTTPTransportError when no answer arrives, VoiceInputError for status 429 and any status
/// outside 200...299, ResponseDecodingError for a 2xx body without a string "text".
class GroqTranscriptionProvider final : public TranscriptionProvider {
public:
    static constexpr const char* defaultModel = "whisper-large-v3";

    /// Where the upload goes and what it names as the model.
    struct Endpoint {
        std::string url; ///< the full URL of the transcription endpoint
        std::string model = defaultModel;
    };

    /// The Groq service (or a stand-in) at `baseURL`, model whisper-large-v3, with the key.
    GroqTranscriptionProvider(std::string apiKey, std::unique_ptr<HTTPClient> httpClient,
                              std::string baseURL = GroqEndpoint::defaultBaseURL);
    /// Any endpoint; without a key the request carries no Authorization header.
    GroqTranscriptionProvider(std::optional<std::string> apiKey, std::unique_ptr<HTTPClient> httpClient,
                              Endpoint endpoint);

    const std::string& id() const override { return id_; }
    std::string transcribe(const std::filesystem::path& audioFileURL,
                           const std::string& languageHint) const override;

    /// The "text" of a 2xx answer's body, untrimmed; throws ResponseDecodingError (whose message
    /// never quotes the body) for anything else, a number too large for a double included.
    static std::string decodeAnswer(const std::string& body);

private:
    std::string multipartBody(const std::filesystem::path& audioFileURL, const std::string& languageHint,
                              const std::string& boundary) const;

    const std::string id_ = "groq-whisper-large-v3";
    std::optional<std::string> apiKey_;
    std::unique_ptr<HTTPClient> httpClient_;
    std::string endpointURL_;
    std::string model_;
};

} // namespace sorvane
