#pragma once

#include <unistd.h>

namespace sorvane {

/// Owns a file descriptor and closes it when it goes out of scope. Header-only and free of
/// dependencies, so the small `sorvane` front can use it too.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    /// Closes now and reports the result (close can report a delayed write error).
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

} // namespace sorvane
