#pragma once

#include "core/net/CurlConnection.h"
#include "core/net/HTTPClient.h"

#include <chrono>
#include <cstddef>
#include <memory>

struct curl_slist;

namespace sorvane {

/// The production HTTPClient over libcurl: one easy handle per request, http and https only,
/// TLS verification always on, redirects not followed, no "Expect: 100-continue" wait, a total
/// time limit per request and a cap on the size of the answer. Proxies from the environment are
/// used for https only (through a CONNECT tunnel); plain http always goes direct, so that its
/// headers never reach a proxy in clear text. The process-wide DNS cache and TLS sessions are
/// shared between requests. Callable from any thread. Given a CurlConnection, requests run on its
/// kept handle and reuse its open connections (see CurlConnection).
class CurlHTTPClient final : public HTTPClient {
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit{60'000};
    static constexpr std::size_t defaultMaxResponseBytes = 16u * 1024u * 1024u;

    explicit CurlHTTPClient(std::chrono::milliseconds timeLimit = defaultTimeLimit,
                            std::size_t maxResponseBytes = defaultMaxResponseBytes,
                            std::shared_ptr<CurlConnection> connection = nullptr);

    /// Headers are sent verbatim; a header name that is not an HTTP token, a value holding CR, LF
    /// or NUL, or a method that is not a token throws std::invalid_argument (naming the header,
    /// never its value). HTTPTransportError carries curl's description of the failure, or
    /// "response too large" when the answer passes the cap.
    HTTPResponse send(const std::string& url, const std::string& method, const HTTPHeaders& headers,
                      const std::string& body) override;

    std::chrono::milliseconds timeLimit() const { return timeLimit_; }

    /// Benchmark and test hook: from now on the process trusts the certificate authorities in
    /// `pemFile` instead of the system's (a local TLS server with its own certificate). Never
    /// called by the program itself; there is no setting or environment variable for it.
    static void trustOnlyForTesting(const std::string& pemFile);
    std::size_t maxResponseBytes() const { return maxResponseBytes_; }

private:
    HTTPResponse perform(void* easyHandle, const std::string& url, const std::string& method,
                         curl_slist* headerList, const std::string& body) const;

    std::chrono::milliseconds timeLimit_;
    std::size_t maxResponseBytes_;
    std::shared_ptr<CurlConnection> connection_;
};

} // namespace sorvane
