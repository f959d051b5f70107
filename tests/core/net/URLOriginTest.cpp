/*
 * Checks the reduction of a URL to scheme, host and port, which makes two URLs comparable by where
 * they lead, and the cases that give no value.
 */
#include "core/net/URLOrigin.h"

#include <gtest/gtest.h>

using namespace sorvane;

TEST(URLOriginTest, SchemeHostAndANonDefaultPort) {
    // Scheme and host come out in lower case, and a port goes when its number is the default of
    // the scheme: 0443 counts as 443 and is dropped for https, while 8443 stays.
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.groq.com/openai/v1/audio/transcriptions", "https://api.groq.com"},
        {"HTTPS://API.Groq.COM:443/x", "https://api.groq.com"},
        {"https://api.groq.com:0443", "https://api.groq.com"},
        {"https://api.groq.com:8443/x", "https://api.groq.com:8443"},
        {"http://127.0.0.1:8080/inference", "http://127.0.0.1:8080"},
        {"http://localhost:80/v1", "http://localhost"},
        {"http://[::1]:9000/v1", "http://[::1]:9000"},
        {"http://[::1]/v1", "http://[::1]"},
        {"https://stt.example.org?x=1", "https://stt.example.org"},
    };
    for (const auto& [url, origin] : cases) {
        EXPECT_EQ(urlOrigin(url), std::optional<std::string>(origin)) << url;
    }
    // Hosts that only look alike are different origins.
    EXPECT_NE(urlOrigin("https://api.groq.com.evil.example/x"), urlOrigin("https://api.groq.com/x"));
    EXPECT_NE(urlOrigin("http://127.0.0.1:8080/"), urlOrigin("http://127.0.0.1:8081/"));
    // Port 443 is the default of https but not of http, so the first origin keeps it.
    EXPECT_NE(urlOrigin("http://localhost:443/"), urlOrigin("https://localhost/"));
}

TEST(URLOriginTest, NoOriginForOtherSchemesMissingHostsOrCredentials) {
    // A URL with a user name gives no origin at all; the credentials are not just cut off.
    for (const char* url :
         {"ftp://example.org/", "file:///tmp/x", "https://", "https:///x", "https://u:p@host/",
          "https://host:8x/", "http://[::1", "http://[::1]x/", "api.groq.com"}) {
        EXPECT_EQ(urlOrigin(url), std::nullopt) << url;
    }
}
