/*
 * Checks the pause decision against a table in which the first row meets every condition and each
 * later row breaks exactly one.
 */
#include "core/media/MediaRemotePauseSuccessDecision.h"

#include <gtest/gtest.h>

using namespace sorvane;

TEST(MediaRemotePauseSuccessDecisionTest, ConfirmedOnlyWhenSentToThePlayingTarget) {
    struct Case {
        bool sent;
        std::optional<std::string> displayID;
        std::optional<bool> playing;
        bool confirmed;
    };
    const std::string target = "firefox";
    // An unknown player or playing state counts against confirmation, just as a wrong one does.
    // Identifiers must match exactly, so an empty one is no wildcard.
    const Case cases[] = {
        {true, "firefox", true, true},
        {false, "firefox", true, false},
        {true, std::nullopt, true, false},
        {true, "firefox", std::nullopt, false},
        {true, "firefox", false, false},
        {true, "Firefox", true, false}, // identifiers differ in letter case
        {true, "chromium", true, false},
        {true, "", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MediaRemotePauseSuccessDecision::isConfirmedPause(c.sent, c.displayID, c.playing, target),
                  c.confirmed)
            << c.sent << " " << c.displayID.value_or("nil") << " "
            << (c.playing ? (*c.playing ? "true" : "false") : "nil");
    }
}
