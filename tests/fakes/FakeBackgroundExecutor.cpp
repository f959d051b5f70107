/*
 * Runs each job synchronously and turns the seconds it reports through spend into the delay of its
 * continuation on the virtual main loop.
 */
#include "FakeBackgroundExecutor.h"

#include <stdexcept>

namespace sorvane::fakes {

void FakeBackgroundExecutor::run(std::function<Continuation()> work) {
    if (currentJobDuration_ != nullptr) {
        throw std::logic_error("a background job must not start another one");
    }
    ++jobCount_;
    double duration = 0.0;
    // The pointer to this local marks a job as running, so both exits below must clear it before
    // the local goes away.
    currentJobDuration_ = &duration;
    Continuation continuation;
    try {
        continuation = work();
    } catch (...) {
        currentJobDuration_ = nullptr;
        throw;
    }
    currentJobDuration_ = nullptr;
    if (continuation) {
        loop_->postDelayed(duration, std::move(continuation));
    }
}

void FakeBackgroundExecutor::spend(double seconds) {
    if (currentJobDuration_ == nullptr) {
        throw std::logic_error("FakeBackgroundExecutor::spend called outside a background job");
    }
    *currentJobDuration_ += seconds;
}

} // namespace sorvane::fakes
