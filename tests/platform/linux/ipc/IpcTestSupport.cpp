/*
 * Runs a helper program as a child process and talks to Unix stream sockets in raw bytes, so that
 * tests can drive a listener from outside. InstanceProcess ties the child's standard input and
 * output to two pipes: lines come in over one, and closing the other tells the child to end.
 * RawConnection connects in its constructor, then sends, may shut its writing half, and collects
 * the answer; sendRaw does all of that in one call. Waits for data use a fixed deadline, so a
 * silent peer gives nullopt instead of a hang.
 */
#include "IpcTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#ifndef SORVANE_TEST_INSTANCE
#error "SORVANE_TEST_INSTANCE must name the sorvane-test-instance executable"
#endif

namespace sorvane::testing {

namespace {

// Reads errno, so call it straight after the failed call, before anything else can change it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

/// Waits until `fd` is readable; false when `guard` passed first.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out again on each round, so an interrupted poll does not extend the wait.
        // Rounding up turns 0.4 ms left into 1 ms; rounding down would give 0 and report the
        // timeout early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        // A hang-up or an error also counts as ready, since poll reports both unasked; the read
        // that follows then sees the end.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
    }
}

} // namespace

bool runningAsRoot() {
    return ::geteuid() == 0;
}

InstanceProcess::InstanceProcess(const std::filesystem::path& folder) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    // Close-on-exec leaves the child just its dup2 copies, which lack the flag. If it inherited
    // the writing end of its own input, it would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // Both strings are built before the fork, so the child has nothing left to allocate.
    const std::string program = SORVANE_TEST_INSTANCE;
    const std::string folderText = folder.string();
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const char* const argv[] = {program.c_str(), folderText.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
}

InstanceProcess::~InstanceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (input_ >= 0) {
        ::close(input_);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

std::optional<std::string> InstanceProcess::readLine(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
        // One read may bring several lines, so the buffer is searched first: "acquired\ntoggle
        // menu\n" serves two calls.
        if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (!waitReadable(output_, deadline)) {
            return std::nullopt;
        }
        char buffer[256];
        const ssize_t got = ::read(output_, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        buffered_.append(buffer, static_cast<std::size_t>(got));
    }
}

int InstanceProcess::stop(int signal) {
    if (pid_ <= 0) {
        // Already waited for: kill(-1, ...) would signal every process of the user.
        throw std::logic_error("InstanceProcess::stop after the process ended");
    }
    ::kill(pid_, signal);
    return wait();
}

int InstanceProcess::finish() {
    ::close(input_);
    // Keeps the destructor from closing this number again, when it may already stand for another
    // file.
    input_ = -1;
    return wait();
}

int InstanceProcess::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    // Marks the child as reaped, so that neither the destructor nor stop signals a pid the system
    // may have reused.
    pid_ = -1;
    // Exit code 3 gives 3; death by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

RawConnection::RawConnection(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fail("socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // Equal length is refused too, because the terminating zero needs the last byte.
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::invalid_argument("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // close may overwrite errno, and the destructor does not run for a constructor that
        // throws, so the socket is closed here by hand.
        const int error = errno;
        ::close(fd_);
        errno = error;
        fail("connect");
    }
}

RawConnection::~RawConnection() {
    ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // the peer closed early; what it answered is still readable
        }
        done += static_cast<std::size_t>(sent);
    }
}

void RawConnection::closeWriting() {
    ::shutdown(fd_, SHUT_WR);
}

std::optional<std::string> RawConnection::readToEnd(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    std::string received;
    for (;;) {
        if (!waitReadable(fd_, deadline)) {
            return std::nullopt;
        }
        char buffer[256];
        const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A peer that closes with unread bytes still queued resets the connection; what arrived
        // before that is the whole answer.
        if (got < 0 && errno == ECONNRESET) {
            return received;
        }
        if (got < 0) {
            fail("recv");
        }
        if (got == 0) {
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> sendRaw(const std::filesystem::path& socket, const std::string& bytes) {
    RawConnection connection(socket);
    connection.send(bytes);
    connection.closeWriting();
    return connection.readToEnd();
}

} // namespace sorvane::testing
