#pragma once

#include "app/platform/MainLoop.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace sorvane {

/// MainLoop over Qt's event loop on the main thread.
///
/// Every task it runs passes a gate: while `deferTasks()` is in force (the wait between the paste
/// shortcut and Return, which keeps the event loop turning so that the target application gets the
/// clipboard at once), no task of the orchestration runs; tasks that come due meanwhile run in
/// order right after, and repeating ticks that fall in that time are skipped. The tray menu's
/// actions pass the same gate through `runGated`.
class QtMainLoop final : public MainLoop {
public:
    /// `context` is the application object; it must outlive every task.
    explicit QtMainLoop(QObject* context);
    ~QtMainLoop() override;

    double now() const override;
    void post(std::function<void()> task) override;
    TaskHandle postDelayed(double seconds, std::function<void()> task) override;
    TaskHandle startRepeatingTimer(double interval, std::function<void()> tick) override;
    void quit() override;

    /// Runs `task` now, or, while tasks are deferred, as soon as they run again. Main thread.
    void runGated(std::function<void()> task);

    /// Holds back the orchestration's tasks for the life of the returned object. Main thread;
    /// nesting is allowed.
    class Deferral {
    public:
        explicit Deferral(QtMainLoop& loop);
        ~Deferral();
        Deferral(const Deferral&) = delete;
        Deferral& operator=(const Deferral&) = delete;

    private:
        QtMainLoop& loop_;
    };

private:
    void drain();

    QObject* context_;
    int deferralDepth_ = 0;
    std::deque<std::function<void()>> deferred_;
    // Tasks posted from any thread, run in order by one queued call per batch.
    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;
    bool drainScheduled_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace sorvane
