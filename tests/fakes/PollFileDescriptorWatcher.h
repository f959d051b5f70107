#pragma once

#include "platform/linux/common/FileDescriptorWatcher.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace sorvane::fakes {

/// FileDescriptorWatcher over poll(), driven by the test on its own thread (the "main thread" of
/// the code under test). A watch may be destroyed from inside its own callback.
class PollFileDescriptorWatcher final : public FileDescriptorWatcher {
public:
    PollFileDescriptorWatcher();
    ~PollFileDescriptorWatcher() override;

    std::unique_ptr<Watch> watchReadable(int fd, std::function<void()> onReadable) override;

    /// Waits up to `timeout` for a watched descriptor to turn readable and runs the callbacks of
    /// those that are; returns how many ran.
    int runOnce(std::chrono::milliseconds timeout);
    /// Runs callbacks until `done()` holds or `limit` has passed; returns `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    /// Runs callbacks for `duration`.
    void runFor(std::chrono::milliseconds duration);
    /// Descriptors being watched now.
    std::size_t watchCount() const;

private:
    struct Entry {
        int fd;
        std::function<void()> onReadable;
    };
    class PollWatch;

    std::shared_ptr<std::map<int, std::shared_ptr<Entry>>> entries_;
    int nextId_ = 1;
};

} // namespace sorvane::fakes
