/*
 * Builds the pipeline's error values and their user-facing texts, and holds the cleanup step that
 * changes nothing. Each factory goes through the private constructor, which fixes the description
 * from kind and payload; the overloads with more arguments then add the HTTP details, which the
 * text does not show.
 */
#include "core/pipeline/Providers.h"

#include "core/pipeline/TranscriptionRetry.h"

#include <utility>

namespace sorvane {

namespace {

std::string describe(VoiceInputError::Kind kind, const std::string& payload) {
    switch (kind) {
    case VoiceInputError::Kind::providerRateLimited:
        // The literal begins with one ASCII space: "groq の無料枠…".
        return payload + " の無料枠またはレート制限に達しました。";
    case VoiceInputError::Kind::providerFailed:
        return payload;
    case VoiceInputError::Kind::emptyTranscript:
        return "音声認識結果が空でした。";
    case VoiceInputError::Kind::emptyCleanedText:
        return "清書結果が空でした。";
    }
    // Reached only if kind holds a value outside the enumerators; the switch has no default, so
    // compilers can warn when a new one is not handled.
    return payload;
}

} // namespace

// description_ is built from the members, not from the moved-from parameter. This relies on kind_
// and payload_ being declared before it in the class.
VoiceInputError::VoiceInputError(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)), description_(describe(kind_, payload_)) {}

VoiceInputError VoiceInputError::providerRateLimited(std::string providerName) {
    return VoiceInputError(Kind::providerRateLimited, std::move(providerName));
}

VoiceInputError VoiceInputError::providerRateLimited(std::string providerName,
                                                     std::optional<double> retryAfterSeconds) {
    VoiceInputError error(Kind::providerRateLimited, std::move(providerName));
    error.httpStatus_ = 429;
    // usableWait filters the wait, so callers can use a stored value without checking its range
    // again.
    error.retryAfterSeconds_ = TranscriptionRetry::usableWait(retryAfterSeconds);
    return error;
}

VoiceInputError VoiceInputError::providerFailed(std::string message) {
    return VoiceInputError(Kind::providerFailed, std::move(message));
}

VoiceInputError VoiceInputError::providerFailed(std::string message, std::int64_t httpStatus) {
    VoiceInputError error(Kind::providerFailed, std::move(message));
    // A status of 0 is stored as given, so httpStatus() then returns 0 and not nullopt.
    error.httpStatus_ = httpStatus;
    return error;
}

VoiceInputError VoiceInputError::emptyTranscript() {
    return VoiceInputError(Kind::emptyTranscript, {});
}

VoiceInputError VoiceInputError::emptyCleanedText() {
    return VoiceInputError(Kind::emptyCleanedText, {});
}

std::string NoCleanupProvider::clean(const std::string& transcript, const std::string& /*prompt*/) const {
    return transcript;
}

} // namespace sorvane
