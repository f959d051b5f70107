/*
 * Brings posted, delayed and repeating tasks onto the thread of the context object through Qt's
 * event loop. Posted and delayed tasks end in runGated, which either calls them or, during a
 * Deferral, parks them in deferred_; the end of the outermost Deferral queues a drain of that
 * list. Only the posted queue and its flag are guarded by the mutex; the deferral state belongs to
 * the main thread.
 */
#include "platform/linux/qt/QtMainLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace sorvane {

namespace {

// Rounds up so that a timer does not fire early: 0.0004 s gives 1 ms, not 0. The negated test also
// turns NaN into 0.
int milliseconds(double seconds) {
    if (!(seconds > 0.0)) {
        return 0;
    }
    return static_cast<int>(std::ceil(seconds * 1000.0));
}

} // namespace

QtMainLoop::QtMainLoop(QObject* context) : context_(context) {}

// Calls still queued hold their own share of this flag and return when they find it false, before
// touching a member.
QtMainLoop::~QtMainLoop() {
    *alive_ = false;
}

double QtMainLoop::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void QtMainLoop::post(std::function<void()> task) {
    // One queued call drains everything posted meanwhile, so tasks from several threads keep the
    // order in which they were posted.
    {
        const std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(task));
        if (drainScheduled_) {
            return;
        }
        drainScheduled_ = true;
    }
    QMetaObject::invokeMethod(
        context_,
        [this, alive = alive_] {
            if (!*alive) {
                return;
            }
            std::deque<std::function<void()>> batch;
            {
                const std::lock_guard lock(postedMutex_);
                // The batch is taken under the lock but run without it, so a task may itself post;
                // that post finds the flag cleared and queues a new call.
                batch.swap(posted_);
                drainScheduled_ = false;
            }
            for (auto& queued : batch) {
                runGated(std::move(queued));
            }
        },
        Qt::QueuedConnection);
}

TaskHandle QtMainLoop::postDelayed(double seconds, std::function<void()> task) {
    TaskHandle handle = TaskHandle::make();
    QTimer::singleShot(milliseconds(seconds), Qt::PreciseTimer, context_,
                       [this, handle, task = std::move(task), alive = alive_]() mutable {
                           if (*alive && !handle.isCancelled()) {
                               runGated([handle, task = std::move(task)] {
                                   // Checked again because the task may have waited in deferred_
                                   // and been cancelled there.
                                   if (!handle.isCancelled()) {
                                       task();
                                   }
                               });
                           }
                       });
    return handle;
}

TaskHandle QtMainLoop::startRepeatingTimer(double interval, std::function<void()> tick) {
    TaskHandle handle = TaskHandle::make();
    auto* timer = new QTimer(context_);
    timer->setTimerType(Qt::PreciseTimer);
    // An interval of 0 would fire on each turn of the event loop.
    timer->setInterval(std::max(1, milliseconds(interval)));
    QObject::connect(timer, &QTimer::timeout, context_, [this, timer, handle, tick = std::move(tick)] {
        if (handle.isCancelled()) {
            // Stopped here, on its next tick: a cancelled timer never wakes the process again.
            timer->stop();
            timer->deleteLater();
            return;
        }
        if (deferralDepth_ > 0) {
            return; // a tick that falls into a deferral is skipped, not queued
        }
        tick();
    });
    timer->start();
    return handle;
}

void QtMainLoop::quit() {
    QMetaObject::invokeMethod(
        context_, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void QtMainLoop::runGated(std::function<void()> task) {
    if (deferralDepth_ > 0) {
        deferred_.push_back(std::move(task));
        return;
    }
    task();
}

void QtMainLoop::drain() {
    // Deferred tasks run from the event loop, after the code that held them back has returned.
    QMetaObject::invokeMethod(
        context_,
        [this, alive = alive_] {
            if (!*alive) {
                return;
            }
            // The depth is tested before each task, since a task may itself begin a Deferral; the
            // remaining ones then wait for the drain that follows its end.
            while (deferralDepth_ == 0 && !deferred_.empty()) {
                std::function<void()> task = std::move(deferred_.front());
                deferred_.pop_front();
                task();
            }
        },
        Qt::QueuedConnection);
}

QtMainLoop::Deferral::Deferral(QtMainLoop& loop) : loop_(loop) {
    ++loop_.deferralDepth_;
}

QtMainLoop::Deferral::~Deferral() {
    // With two nested deferrals, going from 2 to 1 does nothing; going from 1 to 0 releases the
    // tasks.
    if (--loop_.deferralDepth_ == 0 && !loop_.deferred_.empty()) {
        loop_.drain();
    }
}

} // namespace sorvane
