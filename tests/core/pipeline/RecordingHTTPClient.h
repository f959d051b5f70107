#pragma once

#include "core/net/HTTPClient.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvane::testing {

/// An HTTPClient that records every request and answers from a script. The provider under test
/// owns the client; the test keeps the shared log.
class RecordingHTTPClient final : public HTTPClient {
public:
    struct Request {
        std::string url;
        std::string method;
        HTTPHeaders headers;
        std::string body;
    };
    struct Log {
        std::mutex mutex;
        std::vector<Request> requests;
        std::deque<HTTPResponse> responses;
        std::exception_ptr failure; ///< thrown by send() instead of answering, when set

        std::vector<Request> snapshot() {
            std::lock_guard lock(mutex);
            return requests;
        }
    };

    explicit RecordingHTTPClient(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    /// A client answering every request with `response`, and its log.
    static std::pair<std::unique_ptr<RecordingHTTPClient>, std::shared_ptr<Log>>
    answering(HTTPResponse response) {
        auto log = std::make_shared<Log>();
        log->responses.push_back(std::move(response));
        return {std::make_unique<RecordingHTTPClient>(log), log};
    }

    HTTPResponse send(const std::string& url, const std::string& method, const HTTPHeaders& headers,
                      const std::string& body) override {
        std::lock_guard lock(log_->mutex);
        log_->requests.push_back({url, method, headers, body});
        if (log_->failure) {
            std::rethrow_exception(log_->failure);
        }
        if (log_->responses.empty()) {
            throw std::logic_error("RecordingHTTPClient: no scripted response left");
        }
        HTTPResponse response = log_->responses.front();
        if (log_->responses.size() > 1) {
            log_->responses.pop_front(); // the last one answers every further request
        }
        return response;
    }

private:
    std::shared_ptr<Log> log_;
};

} // namespace sorvane::testing
