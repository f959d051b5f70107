// The virtual clock and the fakes every orchestration test relies on.
#include "core/audio/AudioLevelNormalizer.h"
#include "fakes/FakeBackgroundExecutor.h"
#include "fakes/FakeRecorder.h"
#include "fakes/VirtualMainLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::testing {
namespace {

using fakes::VirtualMainLoop;
using ::testing::ElementsAre;

// Two tasks share the time 0.5, and b was scheduled before c, so b runs first although other tasks
// were scheduled between them.
TEST(VirtualMainLoop, RunsTasksByDueTimeThenInTheOrderTheyWereScheduled) {
    VirtualMainLoop loop;
    std::vector<std::string> ran;
    loop.postDelayed(0.5, [&] { ran.push_back("b@0.5"); });
    loop.post([&] { ran.push_back("first-posted"); });
    loop.postDelayed(0.2, [&] { ran.push_back("a@0.2"); });
    loop.post([&] {
        ran.push_back("second-posted");
        // Due at once, so it runs within the same runUntil, after the tasks already posted but
        // ahead of the one at 0.2.
        loop.post([&] { ran.push_back("posted-by-a-task"); });
    });
    loop.postDelayed(0.5, [&] { ran.push_back("c@0.5"); });

    loop.runUntil(0.4);
    EXPECT_THAT(ran, ElementsAre("first-posted", "second-posted", "posted-by-a-task", "a@0.2"));
    // The clock ends at the requested time, not at that of the last task, 0.2.
    EXPECT_DOUBLE_EQ(loop.now(), 0.4);
    loop.runUntil(1.0);
    EXPECT_THAT(ran,
                ElementsAre("first-posted", "second-posted", "posted-by-a-task", "a@0.2", "b@0.5", "c@0.5"));
}

TEST(VirtualMainLoop, ACancelledTaskNeverRunsEvenWhenAlreadyDue) {
    VirtualMainLoop loop;
    int runs = 0;
    TaskHandle late = loop.postDelayed(0.45, [&] { ++runs; });
    // A task due at the same instant, but scheduled first, cancels the other one.
    loop.postDelayed(0.45, [&] {}).cancel();
    TaskHandle canceller = loop.postDelayed(0.3, [&] { late.cancel(); });
    loop.runUntil(1.0);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(late.isCancelled());
    // Cancelled tasks do not stay behind in the count.
    EXPECT_EQ(loop.pendingTaskCount(), 0u);
}

TEST(VirtualMainLoop, RepeatingTimerKeepsItsScheduleAndStopsWhenCancelledFromItsOwnTick) {
    VirtualMainLoop loop;
    std::vector<double> ticks;
    // Declared before it is assigned because the callback refers to it in order to cancel the
    // timer.
    TaskHandle timer;
    timer = loop.startRepeatingTimer(0.25, [&] {
        ticks.push_back(loop.now());
        if (ticks.size() == 4) {
            timer.cancel();
        }
    });
    loop.runUntil(10.0);
    // Multiples of 0.25 are exact in binary, so the times can be compared for equality.
    EXPECT_THAT(ticks, ElementsAre(0.25, 0.5, 0.75, 1.0));
}

TEST(VirtualMainLoop, ABlockedMainThreadRunsDueTasksLateAndSkipsMissedTimerTicks) {
    VirtualMainLoop loop;
    std::vector<double> ticks;
    double delayedRanAt = -1.0;
    loop.startRepeatingTimer(0.1, [&] { ticks.push_back(loop.now()); });
    // Runs at time 0 and moves the clock to 0.35 while the loop can run nothing else.
    loop.post([&] { loop.blockMainThread(0.35); });
    loop.postDelayed(0.2, [&] { delayedRanAt = loop.now(); });

    loop.runUntil(0.55);
    EXPECT_DOUBLE_EQ(delayedRanAt, 0.35); // due at 0.2, ran once the main thread was free
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_DOUBLE_EQ(ticks[0], 0.35); // the ticks at 0.1, 0.2 and 0.3 collapse into one
    // The timer returns to its schedule: the next tick is at 0.4, not 0.1 s after the late one at
    // 0.35. The tolerance is there because 0.1 has no exact binary form.
    EXPECT_NEAR(ticks[1], 0.4, 1e-9);
}

// Time can never advance past such a task, so without the exception runUntil would not return.
TEST(VirtualMainLoop, ATaskThatReschedulesItselfForTheSameInstantIsReported) {
    VirtualMainLoop loop;
    std::function<void()> again = [&] { loop.post(again); };
    loop.post(again);
    EXPECT_THROW(loop.runUntil(1.0), std::runtime_error);
}

// The time spent adds up, 1.5 + 0.5 = 2 s, and the continuation is due that long after the job was
// started at 1.0, thus at 3.0. The clock itself does not move during the job.
TEST(FakeBackgroundExecutor, TheContinuationRunsAfterTheVirtualTimeTheWorkSpent) {
    auto loop = std::make_shared<VirtualMainLoop>();
    fakes::FakeBackgroundExecutor executor(loop);
    double finishedAt = -1.0;
    loop->runUntil(1.0);
    executor.run([&]() -> BackgroundExecutor::Continuation {
        executor.spend(1.5);
        executor.spend(0.5);
        return [&] { finishedAt = loop->now(); };
    });
    EXPECT_DOUBLE_EQ(loop->now(), 1.0); // the main thread did not wait
    loop->runUntil(2.9);
    EXPECT_DOUBLE_EQ(finishedAt, -1.0);
    loop->runUntil(5.0);
    EXPECT_DOUBLE_EQ(finishedAt, 3.0);
    EXPECT_THROW(executor.spend(1.0), std::logic_error); // not inside a job
}

TEST(FakeRecorder, MetersGiveTheRequestedLevelThroughTheRealNormaliser) {
    for (double level : {0.0, 0.01, 0.1, 0.2499, 0.25, 0.2501, 0.3, 0.6, 0.999, 1.0}) {
        const MeterReading m = fakes::FakeRecorder::metersForLevel(level);
        const double back = AudioLevelNormalizer::normalizedLevel(m.averagePower, m.peakPower);
        // Rounding may lift the level by up to 1e-5 but must not lower it, so a test that asks for
        // exactly a threshold value still reaches it.
        EXPECT_GE(back, level) << level;
        EXPECT_NEAR(back, level, 1e-5) << level;
    }
}

} // namespace
} // namespace sorvane::testing
