/*
 * Drives a Qt-backed task loop with real timers and threads and checks which thread tasks run on,
 * their order, cancellation and deferral. The test thread doubles as Qt's main thread, so queued
 * work gets its turn when spinUntil pumps events. Tests queue callbacks that write to captured
 * locals, pump until a condition on those locals holds, then check what was recorded. The later
 * tests put a paste timing client and a background executor on the same loop.
 */
#include "platform/linux/qt/QtMainLoop.h"

#include "platform/linux/qt/QtBackgroundExecutor.h"
#include "platform/linux/qt/QtPasteTimingClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

/// One application object for the whole test program (Qt allows only one).
QCoreApplication& application() {
    // QCoreApplication keeps references to argc and argv, so they must live as long as the static
    // app.
    static int argc = 1;
    static char name[] = "sorvane-qt-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

/// Runs the event loop until `done` holds or `limitMs` passed; false on time-out.
bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is tested before the clock, so one that already holds succeeds without
    // handling any event.
    while (!done()) {
        if (elapsed.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class QtMainLoopTest : public ::testing::Test {
protected:
    // Calling application() here makes sure the application object exists before the loop that is
    // attached to it.
    QtMainLoopTest() : loop(std::make_shared<QtMainLoop>(&application())) {}
    std::shared_ptr<QtMainLoop> loop;
};

TEST_F(QtMainLoopTest, TasksPostedFromWorkerThreadsRunOnTheMainThreadInTheirOrder) {
    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<int> seen;
    bool allOnMain = true;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker) {
        workers.emplace_back([&, worker] {
            for (int i = 0; i < 100; ++i) {
                // The value is copied because i changes while the task waits. It encodes its
                // origin: worker 2 with i = 5 gives 2005, and 2005 / 1000 gives back 2.
                loop->post([&, value = worker * 1000 + i] {
                    allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
                    seen.push_back(value);
                });
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 400; }));
    EXPECT_TRUE(allOnMain);
    for (int worker = 0; worker < 4; ++worker) {
        // Workers may interleave freely, so order is checked per worker. Starting at -1 lets
        // worker 0's first value, 0, pass.
        int last = -1;
        for (const int value : seen) {
            if (value / 1000 == worker) {
                EXPECT_GT(value, last) << "worker " << worker << " out of order";
                last = value;
            }
        }
    }
}

TEST_F(QtMainLoopTest, CancelledDelayedTasksNeverRunEvenWhenAlreadyDue) {
    int ran = 0;
    TaskHandle cancelledEarly = loop->postDelayed(0.01, [&] { ++ran; });
    cancelledEarly.cancel();
    // Due at once, cancelled by a task queued in front of it.
    TaskHandle dueNow;
    // The task captures the handle by reference, so it sees the one assigned on the next line,
    // before events are pumped.
    loop->post([&] { dueNow.cancel(); });
    dueNow = loop->postDelayed(0.0, [&] { ++ran; });
    bool marker = false;
    // At 50 ms this falls after both cancelled tasks were due (0 and 10 ms), so they had their
    // chance to run.
    loop->postDelayed(0.05, [&] { marker = true; });
    ASSERT_TRUE(spinUntil([&] { return marker; }));
    EXPECT_EQ(ran, 0);
}

TEST_F(QtMainLoopTest, RepeatingTimerTicksUntilCancelledAndThenStops) {
    int ticks = 0;
    TaskHandle timer = loop->startRepeatingTimer(0.01, [&] { ++ticks; });
    ASSERT_TRUE(spinUntil([&] { return ticks >= 3; }));
    timer.cancel();
    const int atCancel = ticks;
    // The condition never holds, so this pumps for the full 100 ms, about ten timer periods; the
    // false result is expected.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(ticks, atCancel);
}

TEST_F(QtMainLoopTest, DeferralHoldsTasksBackAndRunsThemInOrderAfterwards) {
    std::vector<std::string> order;
    int ticks = 0;
    TaskHandle timer = loop->startRepeatingTimer(0.005, [&] { ++ticks; });
    {
        const QtMainLoop::Deferral deferral(*loop);
        loop->post([&] { order.push_back("posted"); });
        loop->postDelayed(0.0, [&] { order.push_back("delayed"); });
        loop->runGated([&] { order.push_back("gated"); });
        const int ticksBefore = ticks;
        // 80 ms would allow about 16 ticks of the 5 ms timer if nothing held them back.
        spinUntil([] { return false; }, 80);
        EXPECT_TRUE(order.empty()) << "a task ran during the deferral";
        EXPECT_EQ(ticks, ticksBefore) << "a repeating tick ran during the deferral";
        // Added while the deferral is still alive, so it precedes tasks released by the deferral's
        // end.
        order.push_back("deferral ends");
    }
    ASSERT_TRUE(spinUntil([&] { return order.size() == 4; }));
    timer.cancel();
    EXPECT_EQ(order.at(0), "deferral ends");
    EXPECT_EQ(order.at(1), "gated"); // held back first, so it runs first
}

// The wait before Return is a timer: the toolkit's events (a clipboard request) and the
// orchestration's tasks run while it waits, and Return's continuation comes after the delay.
TEST_F(QtMainLoopTest, ThePasteWaitIsATimerThatHoldsNothingBack) {
    QtPasteTimingClient timing({0.05, 300, 0.0005, 0.65}, loop);
    bool queuedEventHandled = false;
    bool taskRan = false;
    bool delayPassed = false;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 passedAfter = 0;
    timing.afterEnterDelay(10, [&] {
        delayPassed = true;
        passedAfter = elapsed.elapsed();
    });
    // This goes straight to Qt's event queue, not through the loop, and so stands for a toolkit
    // event.
    QTimer::singleShot(0, &application(), [&] { queuedEventHandled = true; });
    loop->post([&] { taskRan = true; });
    EXPECT_FALSE(delayPassed) << "it returns at once";
    EXPECT_TRUE(spinUntil([&] { return taskRan && queuedEventHandled; }));
    EXPECT_TRUE(spinUntil([&] { return delayPassed; }));
    // elapsed() gives whole milliseconds, so a 50 ms wait may read as 49.
    EXPECT_GE(passedAfter, 49);
    EXPECT_THROW(timing.waitBeforeEnter(10), std::logic_error);
}

TEST_F(QtMainLoopTest, BackgroundWorkPostsItsContinuationToTheMainThread) {
    QtBackgroundExecutor executor(loop);
    const std::thread::id mainThread = std::this_thread::get_id();
    std::thread::id workThread;
    std::thread::id continuationThread;
    // The outer function does the background work; the function it returns is the continuation.
    executor.run([&]() -> BackgroundExecutor::Continuation {
        workThread = std::this_thread::get_id();
        return [&] { continuationThread = std::this_thread::get_id(); };
    });
    // A default-constructed id matches no running thread, so it serves as the "not yet run" mark.
    ASSERT_TRUE(spinUntil([&] { return continuationThread != std::thread::id(); }));
    EXPECT_NE(workThread, mainThread);
    EXPECT_EQ(continuationThread, mainThread);
    // Polled, since the count need not be zero yet when the continuation runs.
    EXPECT_TRUE(spinUntil([&] { return executor.runningCount() == 0; }));
}

} // namespace
} // namespace sorvane
