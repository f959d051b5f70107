/*
 * Sends a recording to a primary provider and, when that fails in a way fallbackReason accepts,
 * builds a second provider and sends it the same recording once. Each setter passes its value to
 * the primary at once and keeps a copy here, because the second provider does not exist until
 * transcribe needs it and is destroyed when that call ends. No lock guards these copies, so the
 * setters must not run while another thread is inside transcribe.
 */
#include "core/pipeline/FallbackTranscriptionProvider.h"

#include "core/net/HTTPClient.h"

#include <stdexcept>
#include <utility>

namespace sorvane {

FallbackTranscriptionProvider::FallbackTranscriptionProvider(std::unique_ptr<TranscriptionProvider> primary,
                                                             FallbackFactory makeFallback,
                                                             FallbackObserver onFallback)
    : primary_(std::move(primary)), makeFallback_(std::move(makeFallback)),
      onFallback_(std::move(onFallback)) {
    // An empty factory is refused like a null provider, so later code uses both unchecked;
    // onFallback may be empty and is tested before use.
    if (!primary_ || !makeFallback_) {
        throw std::invalid_argument("FallbackTranscriptionProvider needs a provider and a fallback");
    }
}

std::string FallbackTranscriptionProvider::fallbackReason(const std::exception_ptr& failure) {
    // Rethrowing gives access to the exception's type. Failures matched by neither condition,
    // unknown types included, fall through to the empty text.
    try {
        std::rethrow_exception(failure);
    } catch (const HTTPTransportError& error) {
        return std::string("connection error: ") + error.what();
    } catch (const VoiceInputError& error) {
        const std::optional<std::int64_t> status = error.httpStatus();
        if (error.kind() == VoiceInputError::Kind::providerFailed && status &&
            (*status == 0 || (*status >= 500 && *status <= 599))) {
            // A 503 gives "HTTP 503"; a 404, or a failure that carries no status, gives the empty
            // text.
            return "HTTP " + std::to_string(*status);
        }
    } catch (...) {
    }
    return {};
}

std::string FallbackTranscriptionProvider::transcribe(const std::filesystem::path& audioFileURL,
                                                      const std::string& languageHint) const {
    // Kept outside the handler so that the original exception can still be rethrown unchanged
    // after the fallback has been ruled out.
    std::exception_ptr firstFailure;
    try {
        return primary_->transcribe(audioFileURL, languageHint);
    } catch (...) {
        firstFailure = std::current_exception();
    }
    const std::string reason = fallbackReason(firstFailure);
    if (reason.empty()) {
        std::rethrow_exception(firstFailure);
    }
    const std::unique_ptr<TranscriptionProvider> fallback = makeFallback_();
    if (!fallback) {
        std::rethrow_exception(firstFailure);
    }
    // The settings must be in place before transcribe runs, or the second answer would be made
    // without the prompt and filter choice.
    fallback->setPrompt(prompt_);
    fallback->setDroppedSegmentObserver(droppedSegmentObserver_);
    fallback->setSegmentLimitObserver(segmentLimitObserver_);
    fallback->setSegmentFilterEnabled(segmentFilterEnabled_);
    if (onFallback_) {
        onFallback_(reason);
    }
    // An exception from here reaches the caller in place of the first failure.
    return fallback->transcribe(audioFileURL, languageHint);
}

void FallbackTranscriptionProvider::setPrompt(std::string prompt) {
    // Copy first, move second: the other order would hand the primary a moved-from string.
    primary_->setPrompt(prompt);
    prompt_ = std::move(prompt);
}

void FallbackTranscriptionProvider::setDroppedSegmentObserver(
    std::function<void(const DroppedSegment&)> observer) {
    primary_->setDroppedSegmentObserver(observer);
    droppedSegmentObserver_ = std::move(observer);
}

void FallbackTranscriptionProvider::setSegmentLimitObserver(std::function<void(std::size_t)> observer) {
    primary_->setSegmentLimitObserver(observer);
    segmentLimitObserver_ = std::move(observer);
}

void FallbackTranscriptionProvider::setSegmentFilterEnabled(bool enabled) {
    primary_->setSegmentFilterEnabled(enabled);
    segmentFilterEnabled_ = enabled;
}

} // namespace sorvane
