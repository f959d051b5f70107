/*
 * Relays loopback TCP connections to a target port and holds each received chunk back for a fixed
 * time. An accept thread opens a second socket to the target for each client and starts a reader
 * and a writer thread per direction, which share a queue. The reader stamps chunks with a due time
 * and the writer sleeps until then, so the delays of successive chunks overlap instead of adding
 * up. On destruction the accept thread ends first, so no connection is added during the teardown.
 */
#include "support/DelayProxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace sorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Turns off Nagle's algorithm, which could hold small writes back and add waiting beyond the
// configured delay.
void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

/// One direction of one connection: a reader that stamps each chunk with its arrival and a
/// writer that sends it `delay` later.
struct DelayProxy::Pipe {
    struct Chunk {
        Clock::time_point due;
        std::string bytes; ///< empty: the reading side closed
    };
    struct Direction {
        int from = -1;
        int to = -1;
        // Guards queue and stop. The condition variable is signalled when a chunk is added or stop
        // is set.
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Chunk> queue;
        bool stop = false;
        std::thread reader;
        std::thread writer;
    };

    int client = -1;
    int server = -1;
    Direction up;   ///< client to server
    Direction down; ///< server to client

    // The order matters: stop wakes writers that wait for a chunk, shutdown wakes threads blocked
    // in recv or send, and the sockets are closed after the joins, so no thread uses a descriptor
    // number that has been given out again.
    ~Pipe() {
        for (Direction* d : {&up, &down}) {
            {
                // Set under the lock, so a writer that has just checked its condition cannot miss
                // the notification.
                std::lock_guard lock(d->mutex);
                d->stop = true;
            }
            d->changed.notify_all();
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        for (Direction* d : {&up, &down}) {
            if (d->reader.joinable()) {
                d->reader.join();
            }
            if (d->writer.joinable()) {
                d->writer.join();
            }
        }
        ::close(client);
        ::close(server);
    }

    static void read(Direction& d, std::chrono::milliseconds delay) {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(d.from, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(d.mutex);
            // With a 25 ms delay, chunks arriving at 100 and 110 ms are due at 125 and 135 ms,
            // which keeps their spacing. The delay is constant, so the front of the queue is due
            // first. An error is queued like an end of stream.
            d.queue.push_back({Clock::now() + delay,
                               n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string()});
            d.changed.notify_all();
            if (n <= 0) {
                return;
            }
        }
    }

    static void write(Direction& d) {
        std::unique_lock lock(d.mutex);
        for (;;) {
            d.changed.wait(lock, [&] { return d.stop || !d.queue.empty(); });
            if (d.stop) {
                return;
            }
            const Clock::time_point due = d.queue.front().due;
            // Only stop ends this wait early; a newly queued chunk is due no sooner than the front
            // one. A false result means the due time has come.
            if (d.changed.wait_until(lock, due, [&] { return d.stop; })) {
                return;
            }
            Chunk chunk = std::move(d.queue.front());
            d.queue.pop_front();
            // Sending without the lock lets the reader go on queueing while the receiving side is
            // slow.
            lock.unlock();
            // The end of the stream is passed on after its delay too, and just for this direction;
            // the other one can still carry data.
            if (chunk.bytes.empty()) {
                ::shutdown(d.to, SHUT_WR);
                return;
            }
            // send may take a part of the chunk, so it is repeated from the offset reached.
            std::size_t sent = 0;
            while (sent < chunk.bytes.size()) {
                const ssize_t n =
                    ::send(d.to, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
            lock.lock();
        }
    }
};

DelayProxy::DelayProxy(std::uint16_t targetPort, std::chrono::milliseconds oneWayDelay)
    : targetPort_(targetPort), delay_(oneWayDelay) {
    listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFD_ < 0) {
        fail("DelayProxy: socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zero port in the address lets the kernel choose one, which getsockname then reads back.
    if (::bind(listenFD_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFD_, 64) != 0 ||
        ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close may overwrite errno, which fail reports.
        const int error = errno;
        ::close(listenFD_);
        errno = error;
        fail("DelayProxy: listen");
    }
    port_ = ntohs(address.sin_port);
    // This pipe lets the destructor interrupt a poll that has no time-out.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(listenFD_);
        fail("DelayProxy: pipe");
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    // Started last, because the loop uses the listening socket and the wake-up pipe from its first
    // round.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

DelayProxy::~DelayProxy() {
    stopping_ = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_, &byte, 1);
    // Joined before the pipes are cleared, since the accept loop adds to the same list.
    acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        pipes_.clear();
    }
    ::close(listenFD_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void DelayProxy::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFD_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int client = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(targetPort_);
        // When the target does not accept, the client is closed and the connection is not counted.
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            continue;
        }
        noDelay(client);
        noDelay(server);
        ++accepted_;
        auto pipe = std::make_unique<Pipe>();
        pipe->client = client;
        pipe->server = server;
        pipe->up.from = client;
        pipe->up.to = server;
        pipe->down.from = server;
        pipe->down.to = client;
        // The threads keep pointers into the Pipe. It lives on the heap, so moving its unique_ptr
        // into the list leaves these addresses valid.
        for (Pipe::Direction* d : {&pipe->up, &pipe->down}) {
            d->reader = std::thread([d, delay = delay_] { Pipe::read(*d, delay); });
            d->writer = std::thread([d] { Pipe::write(*d); });
        }
        std::lock_guard lock(mutex_);
        pipes_.push_back(std::move(pipe));
    }
}

} // namespace sorvane::testing
