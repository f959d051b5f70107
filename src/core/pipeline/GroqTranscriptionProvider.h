#pragma once

#include "core/audio/AudioActivityAnalyzer.h"
#include "core/net/GroqEndpoint.h"
#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"
#include "core/pipeline/TranscriptionSegments.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

/// Speech to text with the Groq service (model whisper-large-v3), or with any server that takes
/// the same OpenAI-style request: uploads the audio file as a multipart form asking for the
/// verbose answer, and returns its "text", untrimmed. When the answer carries segments, those that
/// are not speech (SegmentFilter) are left out and reported to the dropped-segment observer; a
/// plain {"text"} answer is taken whole.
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
    /// The key's bytes are overwritten before they are released.
    ~GroqTranscriptionProvider() override;
    GroqTranscriptionProvider(const GroqTranscriptionProvider&) = delete;
    GroqTranscriptionProvider& operator=(const GroqTranscriptionProvider&) = delete;

    const std::string& id() const override { return id_; }
    std::string transcribe(const std::filesystem::path& audioFileURL,
                           const std::string& languageHint) const override;
    /// Sent as the form's "prompt" part, after "language" and before "response_format"; with an empty prompt
    /// the part is left out and the request is the same as without one.
    void setPrompt(std::string prompt) override { prompt_ = std::move(prompt); }

    /// The "text" of a 2xx answer's body, untrimmed; throws ResponseDecodingError (whose message
    /// never quotes the body) for anything else, a number too large for a double included.
    static std::string decodeAnswer(const std::string& body);
    /// The same, with the answer's segments when it has readable ones.
    static TranscriptionAnswer decodeVerboseAnswer(const std::string& body);

    /// Off: no "response_format" part (the request of a plain answer) and the text taken whole.
    void setSegmentFilterEnabled(bool enabled) override { segmentFilterEnabled_ = enabled; }

    /// Called on the transcribing thread for each segment left out.
    void setDroppedSegmentObserver(std::function<void(const DroppedSegment&)> observer) override {
        droppedSegmentObserver_ = std::move(observer);
    }
    /// Called on the transcribing thread for an answer with more segments than the rules look at.
    void setSegmentLimitObserver(std::function<void(std::size_t segmentCount)> observer) override {
        segmentLimitObserver_ = std::move(observer);
    }

    /// Measures the parts of the recording the segment rules ask about, all of an answer's in one
    /// call, in the order given.
    using SegmentLevels = std::function<std::vector<AudioActivitySummary>(
        const std::filesystem::path& audioFileURL,
        const std::vector<AudioActivityAnalyzer::TimeRange>& ranges)>;
    /// AudioActivityAnalyzer by default, which decodes the recording once for the whole answer.
    /// A failure (any exception) counts as audio that is not silent: unmeasured audio never drops a
    /// segment.
    void setSegmentLevels(SegmentLevels levels) { segmentLevels_ = std::move(levels); }

private:
    std::string multipartBody(const std::filesystem::path& audioFileURL, const std::string& languageHint,
                              const std::string& boundary) const;

    const std::string id_ = "groq-whisper-large-v3";
    std::optional<std::string> apiKey_;
    std::unique_ptr<HTTPClient> httpClient_;
    std::string endpointURL_;
    std::string model_;
    std::string prompt_;
    bool segmentFilterEnabled_ = true;
    std::function<void(const DroppedSegment&)> droppedSegmentObserver_;
    std::function<void(std::size_t)> segmentLimitObserver_;
    SegmentLevels segmentLevels_;
};

} // namespace sorvane
