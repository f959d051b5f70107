#include "core/net/CurlConnection.h"

#include "core/net/CurlHTTPClient.h"

#include <curl/curl.h>

namespace sorvane {

CurlConnection::CurlConnection(std::chrono::milliseconds idleBound) : idleBound_(idleBound) {
    watcher_ = std::thread([this] { watch(); });
}

CurlConnection::~CurlConnection() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(handle_));
    }
}

void CurlConnection::warmUp(const std::string& url) {
    try {
        // Not owned here: the client lives only for this call.
        const std::shared_ptr<CurlConnection> self(std::shared_ptr<CurlConnection>(), this);
        CurlHTTPClient(warmUpTimeLimit, 64 * 1024, self).send(url, "HEAD", {}, "");
    } catch (...) {
        // Not an error: the upload connects by itself.
    }
}

bool CurlConnection::isOpen() const {
    std::lock_guard lock(mutex_);
    return handle_ != nullptr;
}

void* CurlConnection::acquire() {
    std::lock_guard lock(mutex_);
    if (handle_ == nullptr) {
        handle_ = curl_easy_init();
        if (handle_ == nullptr) {
            throw HTTPTransportError("cannot create a libcurl handle");
        }
    } else {
        // Forgets the last request's options; the open connections stay.
        curl_easy_reset(static_cast<CURL*>(handle_));
    }
    inUse_ = true;
    return handle_;
}

void CurlConnection::released() {
    {
        std::lock_guard lock(mutex_);
        inUse_ = false;
        lastUse_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void CurlConnection::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (handle_ == nullptr || inUse_) {
            changed_.wait(lock); // nothing to close: no time-out, no wake-up
            continue;
        }
        const auto closeAt = lastUse_ + idleBound_;
        if (std::chrono::steady_clock::now() < closeAt) {
            changed_.wait_until(lock, closeAt);
            continue;
        }
        // Idle for the whole bound: closing the handle closes its connections.
        CURL* idle = static_cast<CURL*>(handle_);
        handle_ = nullptr;
        lock.unlock();
        curl_easy_cleanup(idle);
        lock.lock();
    }
}

} // namespace sorvane
