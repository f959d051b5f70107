#pragma once

#include "app/platform/MainLoop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace sorvane::fakes {

/// A main loop on virtual time, driven by the test: tasks run in the order of their due time
/// (ties in the order they were scheduled), and time only moves when the test says so. Single
/// threaded: every call comes from the test's thread.
class VirtualMainLoop final : public MainLoop {
public:
    double now() const override { return now_; }
    void post(std::function<void()> task) override;
    TaskHandle postDelayed(double seconds, std::function<void()> task) override;
    TaskHandle startRepeatingTimer(double interval, std::function<void()> tick) override;
    void quit() override { quitRequested_ = true; }

    bool quitRequested() const { return quitRequested_; }

    /// Runs every task due up to `time` (also those that become due on the way), then sets the
    /// clock to `time` if it is not already later.
    void runUntil(double time);
    /// Runs what is due now.
    void runDue() { runUntil(now_); }
    void advanceBy(double seconds) { runUntil(now_ + seconds); }
    /// Time passes while the main thread is busy (a blocking call): nothing runs meanwhile, and
    /// what became due runs late.
    void blockMainThread(double seconds);

    /// Tasks and timers still scheduled and not cancelled.
    std::size_t pendingTaskCount() const;
    /// Drops every task still scheduled, unrun: at the end of a test, a task that holds a fake
    /// which holds this loop would otherwise keep both alive.
    void discardPendingTasks();

private:
    struct Entry {
        std::function<void()> task;
        TaskHandle handle;
        double interval = 0.0; // > 0 for repeating timers
        double firstDue = 0.0;
        std::uint64_t fireIndex = 0;
    };
    using Key = std::pair<double, std::uint64_t>;

    void schedule(double due, Entry entry);

    double now_ = 0.0;
    std::uint64_t nextSequence_ = 0;
    std::map<Key, Entry> queue_;
    bool quitRequested_ = false;
};

} // namespace sorvane::fakes
