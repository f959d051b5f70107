#pragma once

// A TCP proxy for tests and benchmarks that adds a fixed delay to every byte in each direction,
// so that every round trip through it takes 2 x oneWayDelay longer, as a distant server would.
// It listens on 127.0.0.1 on an ephemeral port and forwards each connection to 127.0.0.1:target.
// Bytes keep their order and the throughput is unchanged: only their arrival is shifted.
//
//   sorvane::testing::DelayProxy proxy(server.port(), std::chrono::milliseconds(25));
//   ... connect to proxy.port() ...

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace sorvane::testing {

class DelayProxy {
public:
    /// Throws std::system_error when it cannot listen.
    DelayProxy(std::uint16_t targetPort, std::chrono::milliseconds oneWayDelay);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    std::uint16_t port() const { return port_; }
    /// Connections accepted so far.
    std::size_t connectionCount() const { return accepted_.load(); }

private:
    struct Pipe;
    void acceptLoop();

    std::uint16_t targetPort_;
    std::chrono::milliseconds delay_;
    int listenFD_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::mutex mutex_;
    std::list<std::unique_ptr<Pipe>> pipes_;
    std::thread acceptThread_;
};

} // namespace sorvane::testing
