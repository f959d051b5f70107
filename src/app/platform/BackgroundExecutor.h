#pragma once

#include <functional>

namespace sorvane {

/// Runs blocking work (network requests, media preparation, the key lookup) off the main thread.
/// Jobs may run at the same time, and one may block for minutes (a key lookup waiting for the
/// keyring's unlock prompt): an implementation must not make later jobs wait for an earlier one.
class BackgroundExecutor {
public:
    virtual ~BackgroundExecutor() = default;

    /// The work returned by `work` once it has finished on the main thread.
    using Continuation = std::function<void()>;

    /// Runs `work` on a worker thread, then posts the continuation it returns to the main loop.
    /// `work` must not touch main-thread state and must not throw; the continuation must hold
    /// its owner weakly, since the owner may be gone by the time it runs.
    virtual void run(std::function<Continuation()> work) = 0;
};

} // namespace sorvane
