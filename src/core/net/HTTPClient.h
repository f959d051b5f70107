#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace sorvane {

struct HTTPResponse {
    std::int64_t statusCode = 0; ///< 0 when the answer was not an HTTP response
    std::string data;            ///< the body bytes, possibly empty
    /// The value of the answer's Retry-After header; empty when it had none (and when an
    /// initialiser leaves it out: `{200, body}`).
    std::string retryAfter{};
};

using HTTPHeaders = std::map<std::string, std::string>;

/// No response arrived: connection refused, DNS failure, time-out, TLS failure, cancelled.
/// The message never contains request headers.
class HTTPTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One request, one response. Any status code is a successful result; only a missing response
/// throws HTTPTransportError. Blocks the calling thread.
class HTTPClient {
public:
    virtual ~HTTPClient() = default;
    virtual HTTPResponse send(const std::string& url, const std::string& method, const HTTPHeaders& headers,
                              const std::string& body) = 0;
};

} // namespace sorvane
