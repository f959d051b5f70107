#pragma once

#include "VirtualMainLoop.h"
#include "app/platform/BackgroundExecutor.h"

#include <memory>

namespace sorvane::fakes {

/// Runs each job at once on the test's thread, while measuring the virtual time the job says it
/// takes (see spend); its continuation then runs on the virtual main loop that much later, as if
/// a worker thread had needed that long.
class FakeBackgroundExecutor final : public BackgroundExecutor {
public:
    explicit FakeBackgroundExecutor(std::shared_ptr<VirtualMainLoop> loop) : loop_(std::move(loop)) {}

    void run(std::function<Continuation()> work) override;

    /// Called by fake work: this job takes `seconds` more of virtual time. Outside a job it
    /// throws, so a fake cannot silently take time on the main thread.
    void spend(double seconds);

    std::size_t jobCount() const { return jobCount_; }

private:
    std::shared_ptr<VirtualMainLoop> loop_;
    double* currentJobDuration_ = nullptr;
    std::size_t jobCount_ = 0;
};

} // namespace sorvane::fakes
