#include "app/GroqConfiguration.h"

#include "ServicesTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>

namespace sorvane {
namespace {

using sorvane::testing::MapSettings;

TEST(GroqConfiguration, ChoosesEnvironmentThenSettingThenDefault) {
    struct Case {
        const char* name;
        const char* environment;
        std::optional<std::string> setting;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing set", nullptr, std::nullopt, "https://api.groq.com"},
        {"setting only", nullptr, "https://stt.example.org/base", "https://stt.example.org/base"},
        {"environment wins over the setting", "http://127.0.0.1:8080", "https://stt.example.org",
         "http://127.0.0.1:8080"},
        {"empty environment falls through", "", "https://stt.example.org", "https://stt.example.org"},
        {"blank environment falls through", "  \n", std::nullopt, "https://api.groq.com"},
        {"empty setting falls through", nullptr, "", "https://api.groq.com"},
        {"outer blanks are ignored", " https://stt.example.org\n", std::nullopt, "https://stt.example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GroqConfiguration::apiBaseURL(c.environment, c.setting), c.expected);
    }
}

TEST(GroqConfiguration, ReadsTheProcessEnvironmentAndTheSettingKey) {
    MapSettings settings;
    settings.values["groq-api-base-url"] = "https://from-settings.example";
    ::unsetenv("SORVANE_GROQ_BASE_URL");
    EXPECT_EQ(GroqConfiguration::apiBaseURL(settings), "https://from-settings.example");
    ::setenv("SORVANE_GROQ_BASE_URL", "http://localhost:9", 1);
    EXPECT_EQ(GroqConfiguration::apiBaseURL(settings), "http://localhost:9");
    ::unsetenv("SORVANE_GROQ_BASE_URL");
}

TEST(GroqConfiguration, AcceptsHTTPSAnywhereAndHTTPOnlyOnThisMachine) {
    const char* accepted[] = {
        "https://api.groq.com",       "HTTPS://API.GROQ.COM/",  "https://api.groq.com:443/proxy/",
        "https://[2001:db8::1]:8443", "http://127.0.0.1:41234", "http://127.1.2.3",
        "http://localhost",           "http://LOCALHOST:80/x",  "http://[::1]:8080",
    };
    for (const char* url : accepted) {
        SCOPED_TRACE(url);
        EXPECT_NO_THROW(GroqConfiguration::validateBaseURL(url));
    }
    const char* rejected[] = {
        "api.groq.com",                  // no scheme
        "ftp://api.groq.com",            // other scheme
        "http://api.groq.com",           // the key would travel unencrypted
        "http://192.168.1.10:8080",      // not this machine
        "http://127.0.0.1.evil.example", // looks like loopback, is not
        "http://localhost.evil.example",
        "http://128.0.0.1",
        "http://127.0.0.256",
        "https://", // no host
        "https://:443",
        "https://api.groq.com:44x3", // a port that is not a number
        "http://[::1]x",
        "https://host/base?x=1", // a query would end up before the path
        "https://host/base#frag",
        "https://host/ba se",           // white space
        "https://host/\nX-Injected: 1", // control character
    };
    for (const char* url : rejected) {
        SCOPED_TRACE(url);
        EXPECT_THROW(GroqConfiguration::validateBaseURL(url), GroqConfigurationError);
    }
}

TEST(GroqConfiguration, SecretsInTheURLAreRejectedWithoutRepeatingThem) {
    for (const char* url : {
             "https://user:s3cret@api.groq.com",
             "https://api.groq.com/?api_key=s3cret",
             "https://api.groq.com/#s3cret",
             "https://api.groq.com?s3cret",
             "http://api.groq.com/?api_key=s3cret",
             "ftp://user:s3cret@api.groq.com/?s3cret",
             "user:s3cret@api.groq.com",
             "https://user:s3/cret@api.groq.com",
         }) {
        SCOPED_TRACE(url);
        for (const bool endpoint : {false, true}) {
            try {
                if (endpoint) {
                    GroqConfiguration::validateEndpointURL(url, "transcription-url");
                } else {
                    GroqConfiguration::validateBaseURL(url);
                }
                ADD_FAILURE() << "accepted";
            } catch (const GroqConfigurationError& e) {
                EXPECT_EQ(std::string(e.what()).find("s3"), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find("cret"), std::string::npos) << e.what();
            }
        }
    }
}

} // namespace
} // namespace sorvane
