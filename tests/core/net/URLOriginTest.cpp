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

TEST(URLOriginTest, AShownURLHidesUserInformationQueryAndFragment) {
    // "SECRET" marks every part that may hold one; none of it may be shown.
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.groq.com/openai/v1/audio/transcriptions",
         "https://api.groq.com/openai/v1/audio/transcriptions"},
        {"http://[::1]:8080/inference", "http://[::1]:8080/inference"},
        {"https://stt.example.org/v1?api_key=SECRET", "https://stt.example.org/v1?…"},
        {"https://stt.example.org/v1?", "https://stt.example.org/v1?…"},
        {"https://stt.example.org/v1#SECRET", "https://stt.example.org/v1#…"},
        {"https://stt.example.org/v1?key=SECRET#SECRET", "https://stt.example.org/v1?…#…"},
        {"https://stt.example.org?key=SECRET", "https://stt.example.org?…"},
        {"https://stt.example.org#a?SECRET", "https://stt.example.org#…"},
        {"https://user:SECRET@stt.example.org:8443/v1", "https://…@stt.example.org:8443/v1"},
        {"https://SECRET@stt.example.org/v1", "https://…@stt.example.org/v1"},
        {"https://user:SEC@RET@stt.example.org/v1?k=SECRET", "https://…@stt.example.org/v1?…"},
        {"HTTPS://USER:SECRET@HOST/x", "HTTPS://…@HOST/x"},
        {"ftp://user:SECRET@host/x?SECRET", "ftp://…@host/x?…"},
        // A password holding "/", "?" or "#" runs past where the authority seems to end.
        {"https://user:SEC/RET@stt.example.org/v1", "https://…@stt.example.org/v1"},
        {"https://user:SEC?RET@stt.example.org/v1", "https://…?…"},
        {"https://user:SEC#RET@stt.example.org/v1", "https://…#…"},
        // Without a scheme the text before the first "/" is taken for the authority.
        {"user:SECRET@stt.example.org/v1", "…@stt.example.org/v1"},
        {"stt.example.org/v1?key=SECRET", "stt.example.org/v1?…"},
        // White space and control characters are never shown as they are.
        {"https://host/a b\n\x1b[2J", "https://host/a%20b%0A%1B[2J"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        const std::string redacted = redactedURL(url);
        EXPECT_EQ(redacted, shown);
        EXPECT_EQ(redacted.find("SEC"), std::string::npos);
        EXPECT_EQ(redacted.find("RET"), std::string::npos);
    }
}
