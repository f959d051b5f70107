#pragma once

#include "app/platform/BackgroundExecutor.h"
#include "app/platform/MainLoop.h"

#include <atomic>
#include <memory>

namespace sorvane {

/// Runs each piece of work on a thread of its own and posts its continuation to the main loop.
/// Work is rare (one transcription or media preparation per recording), so no pool is kept: an
/// idle program has no worker thread at all. The threads are detached; `runningCount()` tells the
/// exit path whether any is still busy (a request may run up to its time limit).
class QtBackgroundExecutor final : public BackgroundExecutor {
public:
    explicit QtBackgroundExecutor(std::shared_ptr<MainLoop> mainLoop);

    void run(std::function<Continuation()> work) override;

    /// Work started and not yet finished.
    int runningCount() const { return running_->load(); }

private:
    std::weak_ptr<MainLoop> mainLoop_;
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace sorvane
