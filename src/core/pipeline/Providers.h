#pragma once

#include "core/pipeline/TranscriptionSegments.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sorvane {

/// The pipeline's own error. `what()` is the user-facing description (`errorDescription()`).
class VoiceInputError : public std::exception {
public:
    enum class Kind { providerRateLimited, providerFailed, emptyTranscript, emptyCleanedText };

    static VoiceInputError providerRateLimited(std::string providerName);
    /// providerRateLimited for an HTTP 429 whose answer said when to come back (seconds from now;
    /// nullopt when it did not, or not in seconds). A time that cannot be waited for (not finite,
    /// negative, beyond TranscriptionRetry::maximumRetryAfterSeconds) is kept as none.
    static VoiceInputError providerRateLimited(std::string providerName,
                                               std::optional<double> retryAfterSeconds);
    static VoiceInputError providerFailed(std::string message);
    /// providerFailed for a service that answered with `httpStatus` (0: no HTTP answer).
    static VoiceInputError providerFailed(std::string message, std::int64_t httpStatus);
    static VoiceInputError emptyTranscript();
    static VoiceInputError emptyCleanedText();

    Kind kind() const { return kind_; }
    /// The provider's short name or the complete message; empty for the two empty-text cases.
    const std::string& payload() const { return payload_; }
    const std::string& errorDescription() const { return description_; }
    /// The HTTP status that caused providerRateLimited or providerFailed when the provider named
    /// it; nullopt otherwise. Not part of the comparison.
    std::optional<std::int64_t> httpStatus() const { return httpStatus_; }
    /// For providerRateLimited: when the service said to come back, in seconds; nullopt when it
    /// did not say. Not part of the comparison.
    std::optional<double> retryAfterSeconds() const { return retryAfterSeconds_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const VoiceInputError& a, const VoiceInputError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    VoiceInputError(Kind kind, std::string payload);
    Kind kind_;
    std::string payload_;
    std::string description_;
    std::optional<std::int64_t> httpStatus_;
    std::optional<double> retryAfterSeconds_;
};

/// The outcome of one pipeline run.
struct VoiceInputResult {
    std::string rawTranscript;
    std::string finalText;
    friend bool operator==(const VoiceInputResult&, const VoiceInputResult&) = default;
};

/// Speech to text. Implementations block the calling thread (the application calls them on a
/// worker thread) and must be callable from any thread. Failures are thrown: a VoiceInputError,
/// or the transport's, file's or decoder's own exception.
class TranscriptionProvider {
public:
    virtual ~TranscriptionProvider() = default;
    virtual const std::string& id() const = 0;
    virtual std::string transcribe(const std::filesystem::path& audioFileURL,
                                   const std::string& languageHint) const = 0;
    /// Text the recogniser is told comes before the recording (the user's vocabulary as a
    /// sentence), sent with every later request; empty: none. Set before the provider is shared
    /// between threads. Providers that take no prompt ignore it.
    virtual void setPrompt(std::string prompt) { (void)prompt; }
    /// Told of each segment of an answer that was left out as not speech (on the transcribing
    /// thread). Set before the provider is shared between threads; providers that do not filter
    /// segments never call it.
    virtual void setDroppedSegmentObserver(std::function<void(const DroppedSegment&)> observer) {
        (void)observer;
    }
    /// Told, once per answer, of an answer with more segments than the segment rules look at
    /// (SegmentFilter::maximumCheckedSegments): how many it had. The rest are kept as they are.
    /// Same threading rules as the dropped-segment observer.
    virtual void setSegmentLimitObserver(std::function<void(std::size_t segmentCount)> observer) {
        (void)observer;
    }
    /// Whether answers are asked for with their segments and filtered segment by segment (the
    /// default where a provider can). Set before the provider is shared between threads.
    virtual void setSegmentFilterEnabled(bool enabled) { (void)enabled; }
};

/// Turns a raw transcript into the text that is pasted. Same threading rules as above.
class CleanupProvider {
public:
    virtual ~CleanupProvider() = default;
    virtual const std::string& id() const = 0;
    virtual std::string clean(const std::string& transcript, const std::string& prompt) const = 0;
};

/// Returns the transcript unchanged.
class NoCleanupProvider final : public CleanupProvider {
public:
    const std::string& id() const override { return id_; }
    std::string clean(const std::string& transcript, const std::string& prompt) const override;

private:
    const std::string id_ = "none";
};

} // namespace sorvane
