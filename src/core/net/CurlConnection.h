#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sorvane {

/// One libcurl handle kept between requests, so that its open connections (resolved, connected,
/// TLS negotiated) carry the next request to the same server. CurlHTTPClients given the same
/// CurlConnection take turns on it: one request at a time, the others wait. `warmUp` opens the
/// connection ahead of the request that needs it; connections idle for `idleBound` are closed by
/// a watcher thread, which then sleeps without a time-out until the next use, so an idle program
/// is never woken. Callable from any thread.
class CurlConnection {
public:
    static constexpr std::chrono::milliseconds defaultIdleBound{60'000};
    /// The limit of a warm-up: it is worth nothing once the upload is due.
    static constexpr std::chrono::milliseconds warmUpTimeLimit{10'000};

    explicit CurlConnection(std::chrono::milliseconds idleBound = defaultIdleBound);
    ~CurlConnection();
    CurlConnection(const CurlConnection&) = delete;
    CurlConnection& operator=(const CurlConnection&) = delete;

    /// Opens a connection to the server of `url` (name lookup, TCP, TLS) with a HEAD request for
    /// the URL that carries no header of ours and whose answer is ignored; any failure is
    /// ignored too (the request that follows connects as usual). Blocks while it runs.
    void warmUp(const std::string& url);

    /// Whether a handle with its connections is kept open now.
    bool isOpen() const;

    /// For CurlHTTPClient: runs `perform` with the kept handle (made when there is none), one
    /// caller at a time, and starts the idle bound anew afterwards.
    template <typename Perform> auto withHandle(Perform&& perform) {
        std::unique_lock turn(turn_);
        void* handle = acquire();
        struct Release {
            CurlConnection& self;
            ~Release() { self.released(); }
        } release{*this};
        return perform(handle);
    }

private:
    void* acquire();
    void released();
    void watch();

    const std::chrono::milliseconds idleBound_;
    std::mutex turn_; ///< held for a whole request
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    void* handle_ = nullptr; ///< CURL*, guarded by mutex_
    bool inUse_ = false;
    std::chrono::steady_clock::time_point lastUse_;
    bool stopping_ = false;
    std::thread watcher_;
};

} // namespace sorvane
