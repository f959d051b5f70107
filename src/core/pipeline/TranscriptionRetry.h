#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

/// Whether a failed transcription of a recording is tried once more, and when. The provider
/// reports every failure as it is; trying again is the processing's decision.
///
/// Tried again: a rate limit (429) whose answer says to come back within `maximumWaitSeconds`
/// (after that wait), a connection failure or time-out (HTTPTransportError), and a server error
/// (5xx, or an answer that was not HTTP) at once. Never a 400, 401, 403, 413 or any other 4xx,
/// a 429 that gives no time or a longer one, a file or decoding error, or an empty text: the same
/// request would fail the same way.
struct TranscriptionRetry {
    static constexpr double maximumWaitSeconds = 10.0;
    /// The longest Retry-After taken at its word: a day. A longer one says nothing usable and
    /// counts as no time given.
    static constexpr double maximumRetryAfterSeconds = 24.0 * 60.0 * 60.0;

    /// How long to wait before trying again, and why ("HTTP 429", "HTTP 503", "connection error: ...").
    double delaySeconds = 0.0;
    std::string reason;

    /// The retry `failure` calls for; nullopt when it calls for none.
    static std::optional<TranscriptionRetry> decide(const std::exception_ptr& failure);

    /// A Retry-After value in seconds ("2", "1.5"); nullopt when it is absent, not a number of
    /// seconds (an HTTP date is not waited for), negative, not finite or beyond
    /// maximumRetryAfterSeconds.
    static std::optional<double> retryAfterSeconds(std::string_view value);
    /// `seconds` when it is a time one can wait (finite, from 0 to maximumRetryAfterSeconds),
    /// else nullopt.
    static std::optional<double> usableWait(std::optional<double> seconds);
};

} // namespace sorvane
