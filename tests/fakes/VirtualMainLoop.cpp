/*
 * Keeps pending tasks in a map ordered by due time and then by a growing sequence number, and runs
 * them when the test moves virtual time. The posting methods feed schedule(), and runUntil() takes
 * the earliest entry, moves the clock to its due time and calls it. A cancelled handle leaves its
 * entry queued until runUntil() reaches and drops it.
 */
#include "VirtualMainLoop.h"

#include <stdexcept>

namespace sorvane::fakes {

void VirtualMainLoop::schedule(double due, Entry entry) {
    queue_.emplace(Key{due, nextSequence_++}, std::move(entry));
}

void VirtualMainLoop::post(std::function<void()> task) {
    schedule(now_, Entry{std::move(task), TaskHandle(), 0.0, now_, 0});
}

TaskHandle VirtualMainLoop::postDelayed(double seconds, std::function<void()> task) {
    TaskHandle handle = TaskHandle::make();
    schedule(now_ + seconds, Entry{std::move(task), handle, 0.0, now_ + seconds, 0});
    return handle;
}

TaskHandle VirtualMainLoop::startRepeatingTimer(double interval, std::function<void()> tick) {
    // Written as a negation so that NaN is refused too; a zero interval would trap the catch-up
    // loop in runUntil().
    if (!(interval > 0.0)) {
        throw std::invalid_argument("a repeating timer needs a positive interval");
    }
    TaskHandle handle = TaskHandle::make();
    schedule(now_ + interval, Entry{std::move(tick), handle, interval, now_ + interval, 0});
    return handle;
}

void VirtualMainLoop::runUntil(double time) {
    // A task that keeps scheduling itself for the same instant would never let time pass.
    constexpr std::uint64_t sameInstantLimit = 100'000;
    std::uint64_t ranAtThisInstant = 0;
    while (!queue_.empty() && queue_.begin()->first.first <= time) {
        // The node leaves the map before its task runs, so the task may schedule more or discard
        // the queue without destroying itself.
        auto node = queue_.extract(queue_.begin());
        Entry& entry = node.mapped();
        if (entry.handle.isCancelled()) {
            continue;
        }
        // After blockMainThread() an entry can be overdue; it then runs at the current time, as
        // the clock never goes back.
        if (node.key().first > now_) {
            now_ = node.key().first;
            ranAtThisInstant = 0;
        }
        if (entry.interval > 0.0) {
            // Repeating timers keep their schedule (no drift) and skip the ticks that a blocked
            // main thread missed, as real timers do.
            Entry next{entry.task, entry.handle, entry.interval, entry.firstDue, entry.fireIndex + 1};
            // With interval 1, first due at 1 and the thread blocked until 3.5, the late tick runs
            // once and the next is set for 4.
            while (next.firstDue + static_cast<double>(next.fireIndex) * next.interval <= now_) {
                ++next.fireIndex;
            }
            schedule(next.firstDue + static_cast<double>(next.fireIndex) * next.interval, std::move(next));
        }
        entry.task();
        if (++ranAtThisInstant > sameInstantLimit) {
            throw std::runtime_error(
                "virtual main loop: tasks keep scheduling themselves without letting time pass");
        }
    }
    if (time > now_) {
        now_ = time;
    }
}

void VirtualMainLoop::blockMainThread(double seconds) {
    if (seconds > 0.0) {
        now_ += seconds;
    }
}

void VirtualMainLoop::discardPendingTasks() {
    std::map<Key, Entry> dropped;
    dropped.swap(queue_); // the tasks are destroyed outside the queue
}

std::size_t VirtualMainLoop::pendingTaskCount() const {
    std::size_t n = 0;
    for (const auto& [key, entry] : queue_) {
        if (!entry.handle.isCancelled()) {
            ++n;
        }
    }
    return n;
}

} // namespace sorvane::fakes
