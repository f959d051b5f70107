// The reason a failed dictation gives in its notification, from the answer the server sent.

#include "app/FailureNotice.h"

#include "app/services/ServicesTestSupport.h"
#include "core/net/HTTPClient.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
#include "core/pipeline/Providers.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace sorvane {
namespace {

/// Answers every request with a 429 carrying `retryAfter` (empty: no such header).
class RateLimited final : public HTTPClient {
public:
    explicit RateLimited(std::string retryAfter) : retryAfter_(std::move(retryAfter)) {}
    HTTPResponse send(const std::string&, const std::string&, const HTTPHeaders&,
                      const std::string&) override {
        return HTTPResponse{429, R"({"error":{"message":"Rate limit reached"}})", retryAfter_};
    }

private:
    std::string retryAfter_;
};

/// The notice for a 429 whose answer has `retryAfter` as its Retry-After value.
std::string noticeFor(const std::string& retryAfter) {
    const std::filesystem::path audio = sorvane::testing::privateDataHome() / "failure-notice.m4a";
    std::filesystem::create_directories(audio.parent_path());
    std::ofstream(audio, std::ios::binary) << "audio";
    const GroqTranscriptionProvider provider("gsk_test", std::make_unique<RateLimited>(retryAfter));
    std::string notice;
    try {
        provider.transcribe(audio, "ja");
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
        notice = FailureNotice::text(error);
    }
    std::filesystem::remove(audio);
    return notice;
}

constexpr const char* noTime = "レート制限中です";

TEST(FailureNotice, ARateLimitNamesOnlyATimeOneCanWaitFor) {
    const std::pair<const char*, std::string> cases[] = {
        {"30", "レート制限中です（30秒後に再試行できます）"},
        {"1.2", "レート制限中です（2秒後に再試行できます）"},
        {"0", "レート制限中です（0秒後に再試行できます）"},
        {"86400", "レート制限中です（86400秒後に再試行できます）"},
        {"", noTime},
        {"1e300", noTime},
        {"-5", noTime},
        {"nan", noTime},
        {"inf", noTime},
        {"86401", noTime},
        {"9223372036854775808", noTime},
        {"99999999999999999999999999999999", noTime},
        {"Fri, 31 Dec 9999 23:59:59 GMT", noTime},
        {"Thu, 01 Jan 1970 00:00:00 GMT", noTime},
    };
    for (const auto& [retryAfter, expected] : cases) {
        SCOPED_TRACE(retryAfter);
        EXPECT_EQ(noticeFor(retryAfter), expected);
    }
}

TEST(FailureNotice, AnErrorMadeWithAnAbsurdWaitNamesNoTime) {
    // However the error was made, the notice never shows a time beyond a day nor a negative one.
    const std::pair<std::optional<double>, std::string> cases[] = {
        {30.0, "レート制限中です（30秒後に再試行できます）"},
        {std::nullopt, noTime},
        {1e300, noTime},
        {-5.0, noTime},
        {std::numeric_limits<double>::quiet_NaN(), noTime},
        {std::numeric_limits<double>::infinity(), noTime},
        {-std::numeric_limits<double>::infinity(), noTime},
        {9.3e18, noTime},
        {86400.5, noTime},
    };
    for (const auto& [wait, expected] : cases) {
        SCOPED_TRACE(wait ? std::to_string(*wait) : "none");
        const VoiceInputError error = VoiceInputError::providerRateLimited("groq", wait);
        EXPECT_EQ(FailureNotice::text(error), expected);
        const std::optional<double> kept = error.retryAfterSeconds();
        EXPECT_EQ(kept.has_value(), expected != noTime);
    }
}

} // namespace
} // namespace sorvane
