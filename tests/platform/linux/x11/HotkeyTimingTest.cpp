/*
 * Checks how HotkeyTiming turns raw Fn and F19 presses and releases into tags, on a virtual clock
 * that stands still until a test moves it. The fixture hands it two callbacks, one reading that
 * clock and one appending to a vector, so a test reports key changes, moves the clock between them
 * and compares the vector. Tags come out on release: for Fn the held time picks tap or long press,
 * and one debounce window covers both keys.
 */
#include "platform/linux/x11/HotkeyTiming.h"

#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/VirtualMainLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;

/// The timing rules on the virtual clock; every test starts at t = 10 s, far from the distant past.
class HotkeyTimingTest : public ::testing::Test {
protected:
    HotkeyTimingTest()
        : timing([this] { return loop.now(); }, [this](const std::string& s) { emitted.push_back(s); }) {
        loop.runUntil(10.0);
    }

    // The clock moves while the key is down, so a tap uses up `held` seconds of whatever gap the
    // caller is measuring.
    void fnTap(double held) {
        timing.fnChanged(true);
        loop.advanceBy(held);
        timing.fnChanged(false);
    }
    void f19Tap(double held) {
        timing.f19Pressed();
        loop.advanceBy(held);
        timing.f19Released();
    }

    fakes::VirtualMainLoop loop;
    std::vector<std::string> emitted;
    LogCapture log;
    // Declared last because its callbacks read `loop` and append to `emitted`; both exist before
    // it and outlive it.
    HotkeyTiming timing;
};

TEST_F(HotkeyTimingTest, FnHoldTellsTapFromLongPressAtFourTenths) {
    struct Case {
        double held;
        const char* expected;
    };
    // 0.39 and 0.40 sit on either side of the limit, and a hold of exactly 0.4 s counts as long.
    const Case cases[] = {{0.05, "direct-fn-eventtap"},
                          {0.39, "direct-fn-eventtap"},
                          {0.40, "fn-long-press"},
                          {1.5, "fn-long-press"}};
    for (const Case& c : cases) {
        emitted.clear();
        loop.advanceBy(1.0); // out of the previous case's debounce
        fnTap(c.held);
        EXPECT_EQ(emitted, std::vector<std::string>{c.expected}) << "held " << c.held;
    }
}

TEST_F(HotkeyTimingTest, FnPressAloneEmitsNothing) {
    timing.fnChanged(true);
    loop.advanceBy(2.0);
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(timing.fnIsDown());
}

TEST_F(HotkeyTimingTest, RepeatedReportsOfTheSameStateChangeNothing) {
    timing.fnChanged(true);
    loop.advanceBy(0.3);
    timing.fnChanged(true); // another modifier changed while Fn stays down: the start is kept
    // This makes 0.5 s since the first report, a long press. Had the second report restarted the
    // hold, only 0.2 s would count and the tag would be the tap's.
    loop.advanceBy(0.2);
    timing.fnChanged(false);
    timing.fnChanged(false);
    EXPECT_EQ(emitted, std::vector<std::string>{"fn-long-press"});
}

TEST_F(HotkeyTimingTest, ReleasesCloserThanTheDebounceAreDropped) {
    struct Case {
        const char* name;
        double gap; // between the two releases
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"0.2 s apart", 0.2, {"direct-fn-eventtap"}},
        {"exactly 0.25 s apart", 0.25, {"direct-fn-eventtap"}},
        {"0.3 s apart", 0.3, {"direct-fn-eventtap", "direct-fn-eventtap"}},
    };
    for (const Case& c : cases) {
        emitted.clear();
        loop.advanceBy(1.0);
        fnTap(0.05);
        // Gaps run from release to release and the second tap takes 0.05 s itself, so a 0.2 s gap
        // is a 0.15 s pause plus the hold.
        loop.advanceBy(c.gap - 0.05);
        fnTap(0.05);
        EXPECT_EQ(emitted, c.expected) << c.name;
    }
}

TEST_F(HotkeyTimingTest, DroppedReleaseDoesNotMoveTheDebounceWindow) {
    fnTap(0.05); // accepted at 10.05
    loop.advanceBy(0.15);
    fnTap(0.05); // 10.25: 0.2 after, dropped
    loop.advanceBy(0.05);
    // A window restarted by the dropped release at 10.25 would still cover this one, only 0.1 s
    // later.
    fnTap(0.05); // 10.35: 0.3 after the accepted one, so accepted
    EXPECT_EQ(emitted, (std::vector<std::string>{"direct-fn-eventtap", "direct-fn-eventtap"}));
}

TEST_F(HotkeyTimingTest, FnAndF19ShareTheDebounce) {
    struct Case {
        const char* name;
        bool f19First;
        double gap;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Fn 0.1 s after F19 is dropped", true, 0.1, {"f19-hotkey"}},
        {"F19 0.1 s after Fn is dropped", false, 0.1, {"direct-fn-eventtap"}},
        {"Fn 0.3 s after F19 emits", true, 0.3, {"f19-hotkey", "direct-fn-eventtap"}},
        {"F19 0.3 s after Fn emits", false, 0.3, {"direct-fn-eventtap", "f19-hotkey"}},
    };
    for (const Case& c : cases) {
        emitted.clear();
        loop.advanceBy(1.0);
        if (c.f19First) {
            f19Tap(0.05);
        } else {
            fnTap(0.05);
        }
        loop.advanceBy(c.gap - 0.05);
        if (c.f19First) {
            fnTap(0.05);
        } else {
            f19Tap(0.05);
        }
        EXPECT_EQ(emitted, c.expected) << c.name;
    }
}

TEST_F(HotkeyTimingTest, F19PressLogsAndReleaseEmitsWithTheHeldTime) {
    timing.f19Pressed();
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"f19 key-down"});
    // Four decimals go in and three come out: the log gives the held time to the millisecond.
    loop.advanceBy(0.1234);
    timing.f19Released();
    EXPECT_EQ(emitted, std::vector<std::string>{"f19-hotkey"});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"f19 key-down", "f19 key-up duration=0.123"}));
}

TEST_F(HotkeyTimingTest, DebouncedF19ReleaseIsSilent) {
    f19Tap(0.05);
    // Drops the first tap's lines, so what remains is the second press, which is logged even
    // though its release is ignored.
    log.clear();
    loop.advanceBy(0.1);
    f19Tap(0.05);
    EXPECT_EQ(emitted, std::vector<std::string>{"f19-hotkey"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"f19 key-down"});
}

TEST_F(HotkeyTimingTest, F19ReleaseWithoutPressMeasuresFromTheDistantPast) {
    timing.f19Released();
    ASSERT_EQ(emitted, std::vector<std::string>{"f19-hotkey"});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "f19 key-up duration=inf");
}

} // namespace
} // namespace sorvane
