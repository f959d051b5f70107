#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace sorvane {

/// A task scheduled on the main loop. Cancelling is safe from any thread at any time: a cancelled
/// task never runs, even when it is already due and only waits for its turn. Copies refer to the
/// same task; a default-constructed handle refers to none.
class TaskHandle {
public:
    TaskHandle() = default;

    /// A new handle for a task about to be scheduled; MainLoop implementations hand one out with
    /// every delayed task or timer and check it right before each run.
    static TaskHandle make() { return TaskHandle(std::make_shared<std::atomic<bool>>(false)); }

    void cancel() const {
        if (cancelled_) {
            cancelled_->store(true);
        }
    }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }
    explicit operator bool() const { return static_cast<bool>(cancelled_); }

private:
    explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

/// The main thread's event loop and its monotonic clock. Every piece of orchestration state is
/// read and written on it, so everything the orchestration times (holds, windows, pauses,
/// metering) goes through here and tests can run it on virtual time.
class MainLoop {
public:
    virtual ~MainLoop() = default;

    /// Seconds on a monotonic clock (any origin). Main thread.
    virtual double now() const = 0;

    /// Runs `task` on the main thread after the work already queued there. Callable from any
    /// thread; this is how workers and hotkey callbacks hand over to the main thread.
    virtual void post(std::function<void()> task) = 0;

    /// Runs `task` once on the main thread `seconds` from now, unless the handle is cancelled
    /// first. Main thread.
    virtual TaskHandle postDelayed(double seconds, std::function<void()> task) = 0;

    /// Runs `tick` on the main thread every `interval` seconds until the handle is cancelled. The
    /// timer keeps firing while a menu is open. Main thread.
    virtual TaskHandle startRepeatingTimer(double interval, std::function<void()> tick) = 0;

    /// Asks the application to terminate through its normal exit path.
    virtual void quit() = 0;
};

} // namespace sorvane
