/*
 * Holds a per-user lock file so that one instance runs, and serves short requests from other
 * processes on a Unix stream socket. Acquiring goes folder check, lock, bind, listen, then a
 * listener thread; teardown stops the thread, removes the socket file and releases the lock last.
 * The thread runs one poll loop that accepts clients, reads one line from each, runs the matching
 * handler and answers. Hotkey reports may be answered from other threads, which store the text in
 * a shared slot and wake the loop through an eventfd, so connections themselves stay with the
 * listener thread.
 */
#include "platform/linux/ipc/UnixSocketSingleInstance.h"

#include "app/DebugLog.h"
#include "platform/linux/ipc/SingleInstanceError.h"
#include "platform/linux/ipc/ToggleProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sorvane {

namespace {

using Clock = std::chrono::steady_clock;

/// Connections read side by side; further clients wait in the listen queue until one is done.
constexpr std::size_t maxConnections = 16;
constexpr int listenBacklog = 16;

std::string errorText(int error) {
    return std::generic_category().message(error);
}

// Being noreturn lets the switch in acquire end its failing cases without a break. Callers must
// release what they hold before calling, because nothing after the call runs.
[[noreturn]] void fail(SingleInstanceError::Kind kind, const std::string& message) {
    DebugLog::write("single instance failed error=" + message);
    throw SingleInstanceError(kind, message);
}

// Resets the descriptor through the reference, so a second call does nothing. The listener also
// relies on the -1: it marks a connection as finished until run() erases it.
void closeQuietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

/// Writes the whole answer to a fresh connection (a few bytes always fit its buffer); a peer that
/// has gone away is no error.
void answer(int fd, std::string_view reply) {
    while (!reply.empty()) {
        // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE, which
        // by default would end the process. MSG_DONTWAIT keeps a client that does not read from
        // blocking the listener thread; whatever does not fit is dropped.
        const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return;
        }
        reply.remove_prefix(static_cast<std::size_t>(sent));
    }
}

} // namespace

/// A hotkey report on its way from the handler to the listener thread.
struct PendingReport {
    // Guards the answer, since the reply function may run on any thread while the listener thread
    // collects it.
    std::mutex mutex;
    std::optional<std::string> answer;
};

/// An eventfd that reply functions may still hold after the listener is gone.
struct ReplySignal {
    // Closed by whichever holder goes last, the listener or a reply function. A late raise()
    // therefore cannot hit a descriptor number that has been reused for something else.
    int fd = -1;
    ~ReplySignal() { closeQuietly(fd); }
    // The eventfd is non-blocking, so the calling thread does not wait here. Were the counter
    // full, the write would fail, but the descriptor would still be readable and the listener
    // would still wake.
    void raise() const {
        const std::uint64_t one = 1;
        while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }
    // One read returns the whole counter and resets it to zero: two replies raised before the
    // drain give a count of 2 and a single wake-up. None is lost, because deliverReports() looks
    // at all connections and not at the count.
    void drain() const {
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
        }
    }
};

/// The listening socket, its wake-up eventfds and the thread that serves them.
class UnixSocketSingleInstance::Listener {
public:
    // Takes ownership of listenFd even when it throws, so the caller must not close it after a
    // failure. The thread starts in the constructor body, once all members it uses are
    // initialized.
    Listener(int listenFd, std::chrono::milliseconds readTimeLimit,
             std::function<void(const std::string&)> onToggle, std::shared_ptr<SharedHandler> reportHandler)
        : listenFd_(listenFd), readTimeLimit_(readTimeLimit), onToggle_(std::move(onToggle)),
          reportHandler_(std::move(reportHandler)) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        replySignal_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0 || replySignal_->fd < 0) {
            // Saved first because close() may overwrite errno. The reply eventfd is not closed
            // here: its own destructor does that when the members are unwound.
            const int error = errno;
            closeQuietly(wakeFd_);
            closeQuietly(listenFd_);
            throw std::system_error(error, std::generic_category(), "eventfd");
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            closeQuietly(wakeFd_);
            closeQuietly(listenFd_);
            throw;
        }
    }

    // The order matters: wake the thread, join it, and only then close what it was using. A
    // handler that is running is waited for, so this object must not be destroyed from inside a
    // handler, where the thread would have to join itself.
    ~Listener() {
        const std::uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        thread_.join();
        for (Connection& connection : connections_) {
            closeQuietly(connection.fd);
        }
        closeQuietly(wakeFd_);
        closeQuietly(listenFd_);
    }

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    struct Connection {
        // A value of -1 means finished. The entry stays in the vector until the end of the round
        // so that the indexes still match the poll list.
        int fd = -1;
        pid_t pid = 0;
        std::string received;
        // First the limit for sending the whole request line, counted from accept and not renewed
        // by partial reads; askForReport() replaces it with the limit for the handler's reply.
        Clock::time_point deadline;
        /// Set while the connection waits for the hotkey report.
        std::shared_ptr<PendingReport> report;
    };

    // Each round rebuilds the poll list with fixed places: 0 is the stop request, 1 the listening
    // socket, 2 the reply signal, and connection i sits at i + 3.
    void run() {
        std::vector<pollfd> polled;
        for (;;) {
            polled.clear();
            polled.push_back({wakeFd_, POLLIN, 0});
            // At the limit the listening socket is replaced by -1, which poll() skips and reports
            // with no events. Leaving it in would make poll() return at once, over and over, while
            // a client waits in the queue.
            const bool accepting = connections_.size() < maxConnections;
            polled.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
            polled.push_back({replySignal_->fd, POLLIN, 0});
            for (const Connection& connection : connections_) {
                // A connection waiting for its report is only watched for the client leaving.
                polled.push_back({connection.fd, static_cast<short>(connection.report ? 0 : POLLIN), 0});
            }

            int timeout = -1; // nothing connected: sleep until a client or the stop request
            if (!connections_.empty()) {
                Clock::time_point earliest = connections_.front().deadline;
                for (const Connection& connection : connections_) {
                    earliest = std::min(earliest, connection.deadline);
                }
                // Rounded up, so 0.4 ms left becomes 1 ms; rounding down would give 0 and spin
                // until the deadline. A deadline already past gives a negative value, which is
                // clamped to 0. The upper bound keeps the cast to int in range, and waking early
                // only starts another round.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
            }

            if (::poll(polled.data(), polled.size(), timeout) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                DebugLog::write("command-line toggle listener stopped error=" + errorText(errno));
                return;
            }
            // Checked before any other work, so once the stop request is seen no further handler
            // is started.
            if (polled[0].revents != 0) {
                return;
            }
            if (polled[2].revents != 0) {
                // Must come before deliverReports(). A reply stored after the drain raises the
                // signal again and is picked up in the next round; draining after the delivery
                // could swallow the wake-up for a reply that had just arrived.
                replySignal_->drain();
            }
            // Read the connections polled this round (new ones are polled on the next).
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                if (polled[i + 3].revents == 0) {
                    continue;
                }
                // With no events requested, poll() still reports hang-ups and errors, so an event
                // here means the client has left and there is nobody to answer.
                if (connections_[i].report) {
                    DebugLog::write("command-line hotkey report abandoned by the client peer-pid=" +
                                    std::to_string(connections_[i].pid));
                    closeQuietly(connections_[i].fd);
                } else {
                    readFrom(connections_[i]);
                }
            }
            // Delivery runs before expiry, so a report that has arrived by now is sent even if its
            // deadline has just passed. It also catches a handler that replied before returning,
            // within this same round.
            deliverReports();
            expire(Clock::now());
            // Erasing waits until here because it shifts the entries, which would break the i + 3
            // pairing used above. Accepting comes after it, so new clients can use the places just
            // freed.
            std::erase_if(connections_, [](const Connection& connection) { return connection.fd < 0; });
            if (polled[1].revents != 0) {
                acceptAll();
            }
        }
    }

    void acceptAll() {
        while (connections_.size() < maxConnections) {
            // SOCK_NONBLOCK is essential: readFrom() reads until it gets EAGAIN, and on a blocking
            // socket one silent client would stall all the others.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    DebugLog::write("command-line toggle accept failed error=" + errorText(errno));
                }
                return;
            }
            ucred peer{};
            socklen_t size = sizeof(peer);
            // The kernel supplies these credentials, recorded when the peer connected, so they do
            // not depend on anything the client sends.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                DebugLog::write("command-line toggle refused reason=no-credentials error=" +
                                errorText(errno));
                ::close(fd);
                continue;
            }
            if (peer.uid != ::geteuid()) {
                // Not a word to a stranger: it learns nothing and its bytes are never read.
                DebugLog::write("command-line toggle refused reason=foreign-user peer-uid=" +
                                std::to_string(peer.uid) + " peer-pid=" + std::to_string(peer.pid));
                ::close(fd);
                continue;
            }
            connections_.push_back({fd, peer.pid, {}, Clock::now() + readTimeLimit_, nullptr});
        }
    }

    // Reads until the line is complete, the data runs out or the request is refused. A partial
    // line stays in connection.received and is continued when poll() reports more.
    void readFrom(Connection& connection) {
        char buffer[ToggleProtocol::maxRequestSize + 1];
        for (;;) {
            // Stays above zero, because the loop continues only while fewer than maxRequestSize
            // bytes are stored. A room of 0 would make recv() return 0, which is taken below as
            // the client having closed.
            const std::size_t room = ToggleProtocol::maxRequestSize + 1 - connection.received.size();
            const ssize_t got = ::recv(connection.fd, buffer, room, 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ignore(connection, "read-failed", errorText(errno));
                }
                return;
            }
            if (got == 0) {
                ignore(connection, "incomplete", {});
                return;
            }
            connection.received.append(buffer, static_cast<std::size_t>(got));
            const std::size_t end = connection.received.find('\n');
            // The newline counts towards the limit: with a limit of N bytes, a line of N - 1 bytes
            // plus its newline passes, and N bytes without a newline are oversized. Anything after
            // the first newline is ignored.
            if (end != std::string::npos && end < ToggleProtocol::maxRequestSize) {
                handle(connection, std::string_view(connection.received).substr(0, end));
                return;
            }
            if (connection.received.size() >= ToggleProtocol::maxRequestSize) {
                ignore(connection, "oversized", {});
                return;
            }
        }
    }

    // The line is a view into connection.received, so that string must stay unchanged until this
    // returns. The two fixed requests are tested first; everything else is parsed as a toggle.
    // Except for a pending report, each path answers and closes the connection.
    void handle(Connection& connection, std::string_view line) {
        if (ToggleProtocol::isHotkeyReportRequest(line)) {
            askForReport(connection);
            return;
        }
        if (ToggleProtocol::isOpenSettingsRequest(line)) {
            openSettings(connection);
            return;
        }
        const ToggleProtocol::Request request = ToggleProtocol::parseRequest(line);
        switch (request.status) {
        case ToggleProtocol::Request::Status::malformed:
            ignore(connection, "malformed", {});
            return;
        case ToggleProtocol::Request::Status::unknownSource:
            ignore(connection, "unknown-source", {});
            return;
        case ToggleProtocol::Request::Status::accepted:
            break;
        }
        DebugLog::write("command-line toggle source=" + request.source +
                        " peer-pid=" + std::to_string(connection.pid));
        std::string failure;
        try {
            // Runs on the listener thread, so until it returns no other client is read, answered
            // or timed out.
            onToggle_(request.source);
        } catch (const std::exception& error) {
            failure = ToggleProtocol::sanitized(error.what(), 200);
        } catch (...) {
            failure = "unknown";
        }
        if (!failure.empty()) {
            // The client must not be told that the instance has a request it dropped.
            DebugLog::write("command-line toggle handler failed source=" + request.source +
                            " error=" + failure);
            answer(connection.fd, ToggleProtocol::encodeRejection("failed"));
        } else {
            answer(connection.fd, ToggleProtocol::acceptedReply);
        }
        closeQuietly(connection.fd);
    }

    void openSettings(Connection& connection) {
        DebugLog::write("command-line settings peer-pid=" + std::to_string(connection.pid));
        std::function<void()> handler;
        {
            // The handler is copied under the lock and called without it. Calling it while locked
            // would deadlock if it set a handler itself, since the mutex is not recursive, and
            // would block the setters for as long as it runs.
            const std::lock_guard lock(reportHandler_->mutex);
            handler = reportHandler_->openSettings;
        }
        std::string reply(ToggleProtocol::acceptedReply);
        if (!handler) {
            reply = ToggleProtocol::encodeRejection("unsupported");
        } else {
            try {
                handler();
            } catch (...) {
                reply = ToggleProtocol::encodeRejection("failed");
            }
        }
        answer(connection.fd, reply);
        closeQuietly(connection.fd);
    }

    /// Hands the question to the report handler; the connection then waits for its reply.
    void askForReport(Connection& connection) {
        DebugLog::write("command-line hotkey report peer-pid=" + std::to_string(connection.pid));
        HotkeyReportHandler handler;
        {
            const std::lock_guard lock(reportHandler_->mutex);
            handler = reportHandler_->handler;
        }
        if (!handler) {
            answer(connection.fd, ToggleProtocol::encodeRejection("unsupported"));
            closeQuietly(connection.fd);
            return;
        }
        auto pending = std::make_shared<PendingReport>();
        // Set before the handler is called, so a reply made from inside the handler finds its
        // slot. From here on the connection owns the slot and the reply function holds only a weak
        // reference.
        connection.report = pending;
        // Replaces what is left of the read limit, which the client has already met by sending its
        // line.
        connection.deadline = Clock::now() + hotkeyReportTimeLimit;
        // Captures no pointer to the listener or the connection, so it may outlive both. Once the
        // connection has been erased the weak reference is empty and the call does nothing.
        HotkeyReportReply reply = [weak = std::weak_ptr<PendingReport>(pending), signal = replySignal_](
                                      std::vector<ToggleProtocol::HotkeyRegistration> report,
                                      std::optional<ToggleProtocol::KeyAccessReport> keyAccess) {
            const std::shared_ptr<PendingReport> target = weak.lock();
            if (!target) {
                return;
            }
            {
                const std::lock_guard lock(target->mutex);
                // The first reply wins; a later one must not replace text that the listener may
                // already have taken.
                if (target->answer) {
                    return;
                }
                target->answer = ToggleProtocol::encodeHotkeyReport(report, keyAccess);
            }
            // Raised after the answer is stored and the slot unlocked, so the woken thread finds
            // the text and need not wait for the mutex.
            signal->raise();
        };
        std::string failure;
        try {
            handler(std::move(reply));
        } catch (const std::exception& error) {
            failure = ToggleProtocol::sanitized(error.what(), 200);
        } catch (...) {
            failure = "unknown";
        }
        // Closing sets the descriptor to -1, which makes deliverReports() and expire() pass over
        // the connection although its report is still set.
        if (!failure.empty()) {
            DebugLog::write("command-line hotkey report handler failed error=" + failure);
            answer(connection.fd, ToggleProtocol::encodeRejection("failed"));
            closeQuietly(connection.fd);
        }
    }

    /// Sends the reports that have arrived.
    void deliverReports() {
        for (Connection& connection : connections_) {
            // Skips connections closed earlier in this round and not yet erased.
            if (connection.fd < 0 || !connection.report) {
                continue;
            }
            std::optional<std::string> text;
            {
                const std::lock_guard lock(connection.report->mutex);
                text = std::move(connection.report->answer);
            }
            if (text) {
                answer(connection.fd, *text);
                closeQuietly(connection.fd);
            }
        }
    }

    /// Logs why the request is ignored, tells the client, and closes the connection.
    void ignore(Connection& connection, std::string_view reason, const std::string& error) {
        std::string line = "command-line toggle ignored reason=" + std::string(reason) +
                           " peer-pid=" + std::to_string(connection.pid) +
                           " bytes=" + std::to_string(connection.received.size());
        if (!connection.received.empty()) {
            // These bytes come from the client, so they are sanitized before they reach the log
            // line.
            line += " text=\"" + ToggleProtocol::sanitized(connection.received) + "\"";
        }
        if (!error.empty()) {
            line += " error=" + error;
        }
        DebugLog::write(line);
        // The client gets only the short reason; the system error text and the received bytes go
        // to the log alone.
        answer(connection.fd, ToggleProtocol::encodeRejection(reason));
        closeQuietly(connection.fd);
    }

    void expire(Clock::time_point now) {
        for (Connection& connection : connections_) {
            // A deadline equal to now counts as expired, in line with the rounded-up poll
            // time-out.
            if (connection.fd < 0 || connection.deadline > now) {
                continue;
            }
            if (connection.report) {
                DebugLog::write("command-line hotkey report unanswered peer-pid=" +
                                std::to_string(connection.pid));
                answer(connection.fd, ToggleProtocol::encodeRejection("no-answer"));
                closeQuietly(connection.fd);
            } else {
                ignore(connection, "timeout", {});
            }
        }
    }

    int listenFd_;
    int wakeFd_ = -1;
    std::chrono::milliseconds readTimeLimit_;
    std::function<void(const std::string&)> onToggle_;
    // Shared with the owning object, so handlers set after the thread has started are seen at the
    // next request.
    std::shared_ptr<SharedHandler> reportHandler_;
    std::shared_ptr<ReplySignal> replySignal_ = std::make_shared<ReplySignal>();
    std::vector<Connection> connections_; // touched by the listener thread only
    std::thread thread_;
};

UnixSocketSingleInstance::UnixSocketSingleInstance()
    : folder_(), folderFromEnvironment_(true), readTimeLimit_(defaultReadTimeLimit) {}

UnixSocketSingleInstance::UnixSocketSingleInstance(std::filesystem::path folder,
                                                   std::chrono::milliseconds readTimeLimit)
    : folder_(std::move(folder)), folderFromEnvironment_(false), readTimeLimit_(readTimeLimit) {}

// Without a successful acquire there is no listener and lockFd_ is -1, so nothing is unlinked or
// closed. In particular, an instance that was refused leaves the running one's socket file alone.
UnixSocketSingleInstance::~UnixSocketSingleInstance() {
    if (listener_) {
        listener_.reset();
        // Still under the lock, so this is our socket and not a newer instance's.
        ::unlink(ToggleProtocol::socketPath(folder_).c_str());
    }
    closeQuietly(lockFd_);
}

void UnixSocketSingleInstance::setHotkeyReportHandler(HotkeyReportHandler handler) {
    // A request already in progress works on its own copy, so the previous handler may still be
    // running, or about to run, after this returns.
    const std::lock_guard lock(reportHandler_->mutex);
    reportHandler_->handler = std::move(handler);
}

void UnixSocketSingleInstance::setOpenSettingsHandler(std::function<void()> handler) {
    const std::lock_guard lock(reportHandler_->mutex);
    reportHandler_->openSettings = std::move(handler);
}

std::filesystem::path UnixSocketSingleInstance::folder() const {
    // The environment is consulted afresh until the lock is held, even after a failed acquire has
    // filled folder_. From then on the stored folder is used, so a changed variable cannot make
    // the destructor look for the socket elsewhere.
    return folderFromEnvironment_ && lockFd_ < 0 ? ToggleProtocol::runtimeFolder() : folder_;
}

bool UnixSocketSingleInstance::acquire(std::function<void(const std::string& source)> onToggle) {
    // lockFd_ is set only on success, so acquire may be tried again after it returned false or
    // threw.
    if (lockFd_ >= 0) {
        throw std::logic_error("UnixSocketSingleInstance::acquire called twice");
    }
    folder_ = folder();

    const ToggleProtocol::FolderCheck check = ToggleProtocol::checkFolder(folder_, true);
    switch (check.status) {
    case ToggleProtocol::FolderCheck::Status::ready:
        break;
    case ToggleProtocol::FolderCheck::Status::unsafe:
        fail(SingleInstanceError::Kind::unsafeFolder, check.problem);
    case ToggleProtocol::FolderCheck::Status::missing:
    case ToggleProtocol::FolderCheck::Status::failed:
        fail(SingleInstanceError::Kind::folderFailed, check.problem);
    }

    // O_NOFOLLOW: a link planted in place of the lock file is not followed (the folder check makes
    // that impossible for others; this keeps it so for our own mistakes too).
    const std::string lockName = ToggleProtocol::lockPath(folder_).string();
    // O_CLOEXEC matters for the lock too: an flock belongs to the open file, so a child program
    // inheriting the descriptor would keep it locked after this process has ended.
    int lockFd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        fail(SingleInstanceError::Kind::lockFailed,
             "cannot open the lock file " + lockName + ": " + errorText(errno));
    }
    int locked = -1;
    do {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, the one case reported as
        // another instance running; other errors throw.
        locked = ::flock(lockFd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(lockFd);
        if (error == EWOULDBLOCK) {
            return false;
        }
        fail(SingleInstanceError::Kind::lockFailed, "cannot lock " + lockName + ": " + errorText(error));
    }

    const std::string socketName = ToggleProtocol::socketPath(folder_).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well. On Linux sun_path has 108 bytes, so a path of 107
    // bytes passes and one of 108 is refused.
    if (socketName.size() >= sizeof(address.sun_path)) {
        ::close(lockFd);
        fail(SingleInstanceError::Kind::socketFailed,
             "the socket path " + socketName +
                 " is too long for a local socket; set XDG_RUNTIME_DIR to a shorter folder");
    }
    std::memcpy(address.sun_path, socketName.c_str(), socketName.size() + 1);

    // A socket file left by an instance that was killed is ours to replace: we hold the lock.
    int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Records that the socket file is now ours, so the clean-up below removes it only if bind()
    // created it.
    bool bound = false;
    std::string problem;
    if (listenFd < 0) {
        problem = "cannot create a local socket: " + errorText(errno);
    } else if (::unlink(socketName.c_str()) != 0 && errno != ENOENT) {
        problem = "cannot remove the old socket " + socketName + ": " + errorText(errno);
    } else if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        problem = "cannot bind the socket " + socketName + ": " + errorText(errno);
    } else {
        // The mode is set before listen(), and clients cannot connect until listen() has been
        // called, so no connection gets in under the wider mode.
        bound = true;
        // The folder already keeps others out; the socket's own mode says so a second time.
        if (::chmod(socketName.c_str(), 0600) != 0) {
            problem = "cannot make the socket " + socketName + " private: " + errorText(errno);
        } else if (::listen(listenFd, listenBacklog) != 0) {
            problem = "cannot listen on the socket " + socketName + ": " + errorText(errno);
        }
    }
    // The text doubles as the failure flag: each failing step fills it, and all of them share this
    // one clean-up.
    if (!problem.empty()) {
        if (bound) {
            ::unlink(socketName.c_str());
        }
        if (listenFd >= 0) {
            ::close(listenFd);
        }
        ::close(lockFd);
        fail(SingleInstanceError::Kind::socketFailed, problem);
    }

    try {
        // The listener owns listenFd from here, and its constructor closes it on failure, so the
        // handler below releases only the socket file and the lock. The thread starts serving at
        // once, so onToggle may be called before acquire returns.
        listener_ = std::make_unique<Listener>(listenFd, readTimeLimit_, std::move(onToggle), reportHandler_);
    } catch (const std::exception& error) {
        ::unlink(socketName.c_str());
        ::close(lockFd);
        fail(SingleInstanceError::Kind::socketFailed,
             std::string("cannot start the toggle listener: ") + error.what());
    }
    // Set last, as the mark of success; the destructor then releases the lock by closing it.
    lockFd_ = lockFd;
    return true;
}

} // namespace sorvane
