#include "platform/linux/delivery/ClipboardWatchers.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

// The wait before the chord is spent on every program until it is seen not to ask; one that
// turns out slow to ask (its second chord was taken) is waited for again.
TEST(ClipboardWatchers, AProgramSeenNotToAskIsNotWaitedForAgainUnlessARetryShowsItWatches) {
    ClipboardWatchers watchers;
    EXPECT_TRUE(watchers.shouldWait("XTerm")) << "unknown programs are waited for";
    watchers.learnBeforeChord("XTerm", false);
    EXPECT_FALSE(watchers.shouldWait("XTerm"));
    watchers.learnBeforeChord("Gnome-terminal", true);
    EXPECT_TRUE(watchers.shouldWait("Gnome-terminal"));
    watchers.learnBeforeChord("Gnome-terminal", false); // slow under load once
    EXPECT_FALSE(watchers.shouldWait("Gnome-terminal"));
    watchers.learnTakenOnRetry("Gnome-terminal");
    EXPECT_TRUE(watchers.shouldWait("Gnome-terminal"));
    EXPECT_FALSE(watchers.shouldWait("XTerm")) << "programs are learnt apart";
}

} // namespace
} // namespace sorvane
