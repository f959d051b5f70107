/*
 * Checks which failed transcriptions get another try and after what delay, and how a Retry-After
 * text becomes a number of seconds. Both tests walk a table: the first wraps errors as
 * exception_ptr, the form decide() takes, and compares delay and reason; the second feeds strings
 * to retryAfterSeconds(). The two limits differ: 30 is read as 30.0 seconds, while a rate limit
 * that names 10.5 is already too long for a retry.
 */
#include "core/pipeline/TranscriptionRetry.h"

#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"
#include "core/pipeline/ResponseDecodingError.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>

namespace sorvane {
namespace {

// A template, so that the exception_ptr holds the error under its own type; a common base as the
// parameter would slice it, and decide() could not tell the types apart.
template <typename Error> std::exception_ptr failureOf(Error error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(TranscriptionRetry, OnlyFailuresThatAnotherTryMayMendAreTriedAgain) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::optional<double> delay; // nullopt: no retry
        const char* reason;
    };
    // The 10 s limit is inclusive, and 0 s is a time given, unlike no time at all, which rules a
    // retry out. A status of 0 likewise differs from none: providerFailed("x", 0) is retried at
    // once, providerFailed("x") is not.
    const Case cases[] = {
        {"429 with 2 s", failureOf(VoiceInputError::providerRateLimited("groq", 2.0)), 2.0, "HTTP 429"},
        {"429 with 10 s", failureOf(VoiceInputError::providerRateLimited("groq", 10.0)), 10.0, "HTTP 429"},
        {"429 with 0 s", failureOf(VoiceInputError::providerRateLimited("groq", 0.0)), 0.0, "HTTP 429"},
        {"429 with 10.5 s", failureOf(VoiceInputError::providerRateLimited("groq", 10.5)), std::nullopt, ""},
        {"429 without a time", failureOf(VoiceInputError::providerRateLimited("groq")), std::nullopt, ""},
        {"500", failureOf(VoiceInputError::providerFailed("x", 500)), 0.0, "HTTP 500"},
        {"503", failureOf(VoiceInputError::providerFailed("x", 503)), 0.0, "HTTP 503"},
        {"not HTTP", failureOf(VoiceInputError::providerFailed("x", 0)), 0.0, "HTTP 0"},
        {"connection", failureOf(HTTPTransportError("Connection refused")), 0.0, "connection error"},
        {"time-out", failureOf(HTTPTransportError("Operation timed out after 60000 milliseconds")), 0.0,
         "connection error"},
        {"400", failureOf(VoiceInputError::providerFailed("x", 400)), std::nullopt, ""},
        {"401", failureOf(VoiceInputError::providerFailed("x", 401)), std::nullopt, ""},
        {"403", failureOf(VoiceInputError::providerFailed("x", 403)), std::nullopt, ""},
        {"413", failureOf(VoiceInputError::providerFailed("x", 413)), std::nullopt, ""},
        {"no status", failureOf(VoiceInputError::providerFailed("x")), std::nullopt, ""},
        {"empty text", failureOf(VoiceInputError::emptyTranscript()), std::nullopt, ""},
        {"bad answer", failureOf(std::runtime_error("cannot decode")), std::nullopt, ""},
        {"file",
         failureOf(std::filesystem::filesystem_error("gone", std::make_error_code(std::errc::io_error))),
         std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TranscriptionRetry> retry = TranscriptionRetry::decide(c.failure);
        // Ends the test on a mismatch, so *c.delay below is read only when it holds a value.
        ASSERT_EQ(retry.has_value(), c.delay.has_value());
        if (retry) {
            EXPECT_DOUBLE_EQ(retry->delaySeconds, *c.delay);
            EXPECT_EQ(retry->reason, c.reason);
        }
    }
}

TEST(TranscriptionRetry, RetryAfterIsANumberOfSeconds) {
    // Form counts as well as size: 1e3 would be 1000, well within the day, yet is refused. White
    // space is dropped at the ends only, so " 2\r" gives 2.0 and "2 s" gives nothing.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"2", 2.0},
        {" 2\r", 2.0},
        {"1.5", 1.5},
        {"0", 0.0},
        {"30", 30.0},
        {"86400", 86400.0}, // a day, the longest believed
        {"", {}},
        {"-1", {}},
        {"-5", {}},
        {"1e3", {}},
        {"1e300", {}},
        {"nan", {}},
        {"inf", {}},
        {"86400.5", {}},
        {"9223372036854775808", {}}, // beyond a 64-bit integer
        {"99999999999999999999999999999999", {}},
        {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
        {"Fri, 31 Dec 9999 23:59:59 GMT", {}},
        {"Thu, 01 Jan 1970 00:00:00 GMT", {}},
        {"2 s", {}},
        {"abc", {}},
        {"1.2.3", {}},
    };
    for (const auto& [value, seconds] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(TranscriptionRetry::retryAfterSeconds(value), seconds);
    }
}

} // namespace
} // namespace sorvane
