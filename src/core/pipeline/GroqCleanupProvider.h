#pragma once

#include "core/net/GroqEndpoint.h"
#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"

#include <memory>
#include <string>

namespace sorvane {

/// Cleanup with a chat model of the Groq service: the prompt is the system message, the
/// transcript (inside <transcription>…</transcription>) the user message; the first choice's
/// content is returned unchanged, or the transcript itself when the answer holds no choice.
///
/// Failures: HTTPTransportError when no answer arrives, VoiceInputError for status 429 and any
/// status outside 200...299, ResponseDecodingError for a 2xx body of the wrong shape,
/// std::invalid_argument when the texts cannot be encoded (not valid UTF-8).
class GroqCleanupProvider final : public CleanupProvider {
public:
    GroqCleanupProvider(std::string apiKey, std::string model, std::unique_ptr<HTTPClient> httpClient,
                        std::string baseURL = GroqEndpoint::defaultBaseURL);
    /// The key's bytes are overwritten before they are released.
    ~GroqCleanupProvider() override;
    GroqCleanupProvider(const GroqCleanupProvider&) = delete;
    GroqCleanupProvider& operator=(const GroqCleanupProvider&) = delete;

    const std::string& id() const override { return id_; }
    const std::string& model() const { return model_; }
    std::string clean(const std::string& transcript, const std::string& prompt) const override;

    /// "max_tokens" for a transcript: twice its character count, at least 80.
    static long long maxTokens(const std::string& transcript);

    /// The first choice's content of a 2xx answer's body, or `transcript` when it holds no choice;
    /// throws ResponseDecodingError (whose message never quotes the body) when the body is not of
    /// that shape, a number too large for a double included.
    static std::string decodeAnswer(const std::string& body, const std::string& transcript);

private:
    const std::string id_ = "groq-llama-instant";
    std::string apiKey_;
    std::string model_;
    std::unique_ptr<HTTPClient> httpClient_;
    std::string endpointURL_;
};

} // namespace sorvane
