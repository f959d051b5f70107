#pragma once

// Helpers for the tests of the single instance and of `sorvane toggle`: a stand-in instance in a
// child process (sorvane-test-instance) and raw socket clients that can misbehave.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace sorvane::testing {

/// Whether the tests run as root (they can then act as another user, 65534).
bool runningAsRoot();

/// sorvane-test-instance running on `folder`, its output read line by line. Killed on destruction.
class InstanceProcess {
public:
    explicit InstanceProcess(const std::filesystem::path& folder);
    ~InstanceProcess();
    InstanceProcess(const InstanceProcess&) = delete;
    InstanceProcess& operator=(const InstanceProcess&) = delete;

    /// The next line of its output without the line feed; nullopt at its end or when none comes
    /// within `guard` (a guard against hangs, not a speed limit).
    std::optional<std::string> readLine(std::chrono::milliseconds guard = std::chrono::seconds(20));
    /// Sends `signal` and waits for the end. Returns the exit code, or -signal when it was killed.
    int stop(int signal);
    /// Closes its input (it then ends by itself) and waits. Returns the exit code.
    int finish();
    pid_t pid() const { return pid_; }

private:
    int wait();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

/// A client connection to a socket, for requests that the real client never sends.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& socket);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes);
    /// Shuts the writing half: the peer sees the end of the request.
    void closeWriting();
    /// Everything the peer sends until it closes the connection; nullopt when it is still open
    /// after `guard`.
    std::optional<std::string> readToEnd(std::chrono::milliseconds guard = std::chrono::seconds(20));
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

/// Sends `bytes` on a fresh connection, closes the writing half, and returns the whole answer.
std::optional<std::string> sendRaw(const std::filesystem::path& socket, const std::string& bytes);

} // namespace sorvane::testing
