#pragma once

#include <functional>
#include <memory>

namespace sorvane {

/// Lets a backend that reads a file descriptor (the X connection, an input device, a socket) be
/// told on the main thread when it has something to read, without knowing the event loop. The
/// application implements it over its event loop; tests implement it over poll().
class FileDescriptorWatcher {
public:
    /// Watching lasts as long as this object lives; destroying it stops the calls at once.
    class Watch {
    public:
        virtual ~Watch() = default;
    };

    virtual ~FileDescriptorWatcher() = default;

    /// Calls `onReadable` on the main thread whenever `fd` is readable (or has hung up), until the
    /// returned watch is destroyed. `fd` stays owned by the caller and must outlive the watch.
    virtual std::unique_ptr<Watch> watchReadable(int fd, std::function<void()> onReadable) = 0;
};

} // namespace sorvane
