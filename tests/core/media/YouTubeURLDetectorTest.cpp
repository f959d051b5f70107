/*
 * Runs tables of URLs through two functions of YouTubeURLDetector: one tells whether a URL belongs
 * to the site, the other extracts the host or gives no value. Together the rows pin that the
 * decision rests on the parsed host and not on text found elsewhere in the URL. A mismatch prints
 * its URL, so a new rule needs only a new row.
 */
#include "core/media/YouTubeURLDetector.h"

#include <gtest/gtest.h>
#include <string>

using namespace sorvane;

TEST(YouTubeURLDetectorTest, RecognisesTheSiteByItsHost) {
    struct Case {
        std::string url;
        bool youtube;
    };
    // A host passes when it equals one of the domains, in any letter case, or has labels before
    // youtube.com set off by a full stop: a.b.youtube.com passes, notyoutube.com does not.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=abc", true},
        {"https://youtube.com/", true},
        {"https://YOUTUBE.COM/watch", true},
        {"https://m.youtube.com/watch?v=1", true},
        {"https://music.youtube.com/playlist?list=x", true},
        {"https://a.b.youtube.com", true},
        {"https://youtu.be/abc", true},
        {"http://www.youtube.com:8080/embed/x#t=1", true},
        {"ftp://youtube.com/x", true},     // the scheme is not examined
        {"//www.youtube.com/watch", true}, // a network-path reference has a host
        {"https://user:pw@www.youtube.com/", true},
        {"https://notyoutube.com/watch", false}, // no full stop before the domain
        {"https://youtube.com.evil.example/", false},
        {"https://youtube.co/", false},
        {"https://www.youtu.be.example/", false},
        {"https://evil.example/?next=https://youtube.com", false},
        {"https://youtube.com@evil.example/", false}, // user information, not the host
        {"www.youtube.com/watch?v=abc", false},       // no scheme: a relative path without a host
        {"youtube.com", false},
        {"https:///watch", false},
        {"https://", false},
        {"", false},
        {"not a url", false},
        {"https://www.youtube.com/watch?v=a b", false}, // a space makes it invalid
        {"https://www.you tube.com/", false},
        {"https://www.youtube.com/%zz", false},
        {"https://[::1]/", false},
        {"about:blank", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(YouTubeURLDetector::isYouTubeURL(c.url), c.youtube) << c.url;
    }
}

TEST(YouTubeURLDetectorTest, HostExtraction) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    };
    // The host keeps its letter case and its square brackets, while port and user information are
    // cut off. A port that is no number, a second @ or a scheme that begins with a digit gives no
    // host at all.
    const Case cases[] = {
        {"https://Example.COM:443/a?b#c", "Example.COM"},
        {"http://u@h/", "h"},
        {"http://[2001:db8::1]:80/", "[2001:db8::1]"},
        {"mailto:someone@example.com", std::nullopt},
        {"http://h:port/", std::nullopt},
        {"http://a@b@c/", std::nullopt},
        {"1http://h/", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(YouTubeURLDetector::host(c.url), c.host) << c.url;
    }
}
