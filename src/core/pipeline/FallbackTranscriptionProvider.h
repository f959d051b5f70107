#pragma once

#include "core/pipeline/Providers.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace sorvane {

/// Speech to text with a second server standing by: when the first one cannot be reached, runs
/// out of time or answers with a server error, the same recording goes once to the second.
///
/// Falls back on: HTTPTransportError (connection refused, DNS or TLS failure, time-out), and
/// VoiceInputError::providerFailed with HTTP status 5xx or 0 (an answer that was not HTTP).
/// Never on a 4xx (the request itself or its key is wrong; another server would not fix that)
/// nor on a file or decoding error. Everything else passes through unchanged.
class FallbackTranscriptionProvider final : public TranscriptionProvider {
public:
    /// Builds the second provider when it is needed (on the calling worker thread, so that it
    /// may look up a key); nullptr when it cannot be used, and then the first failure stands.
    using FallbackFactory = std::function<std::unique_ptr<TranscriptionProvider>()>;
    /// Told why the fallback is taken ("connection error: ..." or "HTTP 503"), before it is tried.
    using FallbackObserver = std::function<void(const std::string& reason)>;

    FallbackTranscriptionProvider(std::unique_ptr<TranscriptionProvider> primary,
                                  FallbackFactory makeFallback, FallbackObserver onFallback = {});

    /// The first provider's.
    const std::string& id() const override { return primary_->id(); }
    std::string transcribe(const std::filesystem::path& audioFileURL,
                           const std::string& languageHint) const override;

    /// Why `failure` calls for the fallback, or an empty text when it does not.
    static std::string fallbackReason(const std::exception_ptr& failure);

    /// Passed on to both servers' providers (the second when it is built), so that the prompt
    /// and the segment rules hold whichever server answers.
    void setPrompt(std::string prompt) override;
    void setDroppedSegmentObserver(std::function<void(const DroppedSegment&)> observer) override;
    void setSegmentLimitObserver(std::function<void(std::size_t segmentCount)> observer) override;
    void setSegmentFilterEnabled(bool enabled) override;

private:
    std::unique_ptr<TranscriptionProvider> primary_;
    FallbackFactory makeFallback_;
    FallbackObserver onFallback_;
    std::string prompt_;
    std::function<void(const DroppedSegment&)> droppedSegmentObserver_;
    std::function<void(std::size_t)> segmentLimitObserver_;
    bool segmentFilterEnabled_ = true;
};

} // namespace sorvane
