/*
 * Decides from a failed transcription's exception whether to try again and how long to wait first,
 * and turns Retry-After text into seconds. decide rethrows the exception so that the matching
 * handler can choose the delay; nullopt means no retry. retryAfterSeconds ends in usableWait, so
 * text that parses still has to pass its bounds.
 */
#include "core/pipeline/TranscriptionRetry.h"

#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"

#include <cmath>
#include <cstdlib>

namespace sorvane {

std::optional<TranscriptionRetry> TranscriptionRetry::decide(const std::exception_ptr& failure) {
    try {
        // The pointer must hold an exception: rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const HTTPTransportError& error) {
        (void)error;
        return TranscriptionRetry{0.0, "connection error"};
    } catch (const VoiceInputError& error) {
        const std::optional<std::int64_t> status = error.httpStatus();
        if (error.kind() == VoiceInputError::Kind::providerRateLimited) {
            const std::optional<double> wait = error.retryAfterSeconds();
            // A wait of exactly 10 seconds still qualifies; 10.5 or no stated time gives no retry.
            if (wait && *wait <= maximumWaitSeconds) {
                return TranscriptionRetry{*wait, "HTTP 429"};
            }
            return std::nullopt;
        }
        if (error.kind() == VoiceInputError::Kind::providerFailed && status &&
            (*status == 0 || (*status >= 500 && *status <= 599))) {
            return TranscriptionRetry{0.0, "HTTP " + std::to_string(*status)};
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<double> TranscriptionRetry::retryAfterSeconds(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
        value.remove_suffix(1);
    }
    if (value.empty() || value.size() > 32) {
        return std::nullopt;
    }
    for (const char c : value) {
        if ((c < '0' || c > '9') && c != '.') {
            return std::nullopt; // an HTTP date, a sign, an exponent: not a plain number of seconds
        }
    }
    const std::string text(value);
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // strtod stops where the number ends: "1.2.3" leaves ".3" unread and a lone "." converts
    // nothing, so both are refused.
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return usableWait(seconds);
}

std::optional<double> TranscriptionRetry::usableWait(std::optional<double> seconds) {
    // A NaN would pass both range comparisons, hence the separate finiteness test.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0 || *seconds > maximumRetryAfterSeconds) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace sorvane
