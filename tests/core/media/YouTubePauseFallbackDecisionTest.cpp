#include "core/media/YouTubePauseFallbackDecision.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

using namespace sorvane;

using Counters = std::map<std::string, std::int64_t, std::less<>>;

TEST(YouTubePauseFallbackDecisionTest, FallbackActionPerReport) {
    struct Case {
        std::string report;
        YouTubePauseFallbackAction action;
    };
    const auto tryRemote = YouTubePauseFallbackAction::tryMediaRemotePause;
    const auto none = YouTubePauseFallbackAction::none;
    const Case cases[] = {
        {"tabs=2 pausedVideos=0 errors=2", tryRemote},
        {"tabs=3 errors=1", tryRemote}, // pausedVideos absent counts as 0
        {"tabs=2 pausedVideos=1 errors=1", none},
        {"tabs=1 pausedVideos=0 errors=0", none},
        {"tabs=0 pausedVideos=0 errors=0", none},
        {"tabs=-1 pausedVideos=0 errors=1", none},
        {"compileError", none},
        {"execution error: Not authorized to send Apple events (-1743)", none},
        {"empty", none},
        {"", none},
        {"tabs=2\npausedVideos=0\terrors=1", tryRemote},      // line feeds and tabs separate too
        {"tabs=0 pausedVideos=0 errors=1 tabs=2", tryRemote}, // a later key wins
        {"tabs=2 pausedVideos=0 errors=1x", none},            // 1x is no number: errors absent
        {"tabs=2 pausedVideos=0.0 errors=1", tryRemote},      // 0.0 is ignored: pausedVideos absent
        {"Tabs=2 errors=1", none},                            // keys are case-sensitive
        {"tabs=2 pausedVideos=0 errors=+1", tryRemote},
        {"tabs=2 pausedVideos=-0 errors=1", tryRemote},
        {"tabs=2\r errors=1", none}, // a carriage return does not separate: "2\r" is no number
    };
    for (const Case& c : cases) {
        EXPECT_EQ(YouTubePauseFallbackDecision::fallbackAction(c.report), c.action) << c.report;
    }
}

TEST(YouTubePauseFallbackDecisionTest, CounterParsing) {
    struct Case {
        std::string text;
        Counters counters;
    };
    const Case cases[] = {
        {"tabs=3", {{"tabs", 3}}},
        {"=3", {}},           // a single piece
        {"tabs=", {}},        // a single piece
        {"a=b=3", {}},        // value "b=3" is no number
        {"a==3", {}},         // value "=3" keeps the second "="
        {"=a=3", {{"a", 3}}}, // the empty piece before the first "=" is dropped
        {"a=3 a=4", {{"a", 4}}},
        {"  a=1\t\tb=2\n\nc=3  ", {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"a=+7 b=-7 c=+ d=- e=", {{"a", 7}, {"b", -7}}},
        {"max=9223372036854775807 min=-9223372036854775808", {{"max", INT64_MAX}, {"min", INT64_MIN}}},
        {"over=9223372036854775808 under=-9223372036854775809", {}},
        {"a=1,b=2", {}}, // a comma does not separate
        {"a=٣", {}},     // only ASCII digits
        {"a= 3", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(YouTubePauseFallbackDecision::parseCounters(c.text), c.counters) << c.text;
    }
}
