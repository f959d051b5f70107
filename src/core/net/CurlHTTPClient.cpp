#include "core/net/CurlHTTPClient.h"

#include "core/util/SecureClear.h"

#include <array>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace sorvane {

namespace {

/// curl_global_init is not safe to run concurrently: done once for the process.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) {
            throw HTTPTransportError(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
        }
    });
}

/// The process-wide DNS cache and TLS session cache, shared by every request so that a new
/// request to the same host can skip the lookup and resume the TLS session. (Connections
/// themselves are not shared: libcurl does not support sharing them between threads.)
class SharedCaches {
public:
    SharedCaches() : handle_(curl_share_init()) {
        if (!handle_) {
            return;
        }
        curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
        curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
        curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    SharedCaches(const SharedCaches&) = delete;
    SharedCaches& operator=(const SharedCaches&) = delete;

    CURLSH* handle() const { return handle_; }

private:
    static std::mutex& mutexFor(void* self, curl_lock_data data) {
        auto& locks = static_cast<SharedCaches*>(self)->locks_;
        const auto index = static_cast<std::size_t>(data);
        return locks[index < locks.size() ? index : 0];
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        mutexFor(self, data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { mutexFor(self, data).unlock(); }

    CURLSH* handle_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

CURLSH* sharedCaches() {
    // Never destroyed: requests may still run on other threads while the process exits.
    static SharedCaches* caches = new SharedCaches();
    return caches->handle();
}

std::mutex testingAuthoritiesMutex;
std::string testingAuthorities; ///< empty: the system's

std::string authoritiesForTesting() {
    std::lock_guard lock(testingAuthoritiesMutex);
    return testingAuthorities;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
/// Header lines are overwritten before they are freed: one carries the API key.
struct ListDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* line = list; line != nullptr; line = line->next) {
            if (line->data != nullptr) {
                explicit_bzero(line->data, std::strlen(line->data));
            }
        }
        curl_slist_free_all(list);
    }
};

/// HTTP token characters (RFC 9110), the only ones allowed in a method or a header name.
bool isToken(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

/// Whether `url` is an https address (scheme compared case-insensitively). Anything else that
/// libcurl accepts here is plain http, also a URL without a scheme, which libcurl reads as http.
bool isHTTPS(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() && equalsIgnoringCase(url.substr(0, scheme.size()), scheme);
}

struct ResponseSink {
    std::string data;
    std::size_t cap = 0;
    bool overflowed = false;
    std::string retryAfter;
};

/// Keeps the Retry-After header of the last answer (an interim answer's headers come first).
std::size_t readHeader(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    auto* sink = static_cast<ResponseSink*>(userdata);
    const std::size_t n = size * count;
    const std::string_view line(bytes, n);
    if (line.starts_with("HTTP/")) {
        sink->retryAfter.clear();
        return n;
    }
    constexpr std::string_view name = "retry-after:";
    if (line.size() > name.size() && line.size() < 256) {
        bool matches = true;
        for (std::size_t i = 0; i < name.size() && matches; ++i) {
            const char c = line[i];
            matches = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[i];
        }
        if (matches) {
            std::string_view value = line.substr(name.size());
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
                value.remove_suffix(1);
            }
            sink->retryAfter = std::string(value);
        }
    }
    return n;
}

std::size_t writeBody(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    auto* sink = static_cast<ResponseSink*>(userdata);
    const std::size_t n = size * count;
    if (n > sink->cap - sink->data.size()) {
        sink->overflowed = true;
        return 0; // anything but n aborts the transfer with CURLE_WRITE_ERROR
    }
    sink->data.append(bytes, n);
    return n;
}

template <typename T> void setOption(CURL* handle, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle, option, value);
    if (rc != CURLE_OK) {
        throw HTTPTransportError(std::string("cannot prepare the request: ") + curl_easy_strerror(rc));
    }
}

} // namespace

CurlHTTPClient::CurlHTTPClient(std::chrono::milliseconds timeLimit, std::size_t maxResponseBytes,
                               std::shared_ptr<CurlConnection> connection)
    : timeLimit_(timeLimit), maxResponseBytes_(maxResponseBytes), connection_(std::move(connection)) {
    if (timeLimit_.count() <= 0) {
        throw std::invalid_argument("CurlHTTPClient: the time limit must be positive");
    }
}

void CurlHTTPClient::trustOnlyForTesting(const std::string& pemFile) {
    std::lock_guard lock(testingAuthoritiesMutex);
    testingAuthorities = pemFile;
}

HTTPResponse CurlHTTPClient::send(const std::string& url, const std::string& method,
                                  const HTTPHeaders& headers, const std::string& body) {
    if (!isToken(method)) {
        throw std::invalid_argument("CurlHTTPClient: the request method is not an HTTP token");
    }
    bool hasExpect = false;
    std::unique_ptr<curl_slist, ListDeleter> headerList;
    auto appendHeader = [&](const std::string& line) {
        curl_slist* extended = curl_slist_append(headerList.get(), line.c_str());
        if (!extended) {
            throw std::bad_alloc();
        }
        headerList.release();
        headerList.reset(extended);
    };
    for (const auto& [name, value] : headers) {
        if (!isToken(name)) {
            throw std::invalid_argument("CurlHTTPClient: a header name is not an HTTP token");
        }
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            // Only the name is reported: the value may be a credential.
            throw std::invalid_argument("CurlHTTPClient: the value of header \"" + name +
                                        "\" holds a line break or NUL");
        }
        hasExpect = hasExpect || equalsIgnoringCase(name, "Expect");
        // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        const ClearOnExit clearLine(line);
        appendHeader(line);
    }
    if (!hasExpect) {
        appendHeader("Expect:"); // send the body at once instead of waiting for "100 Continue"
    }

    initialiseCurlOnce();
    if (connection_) {
        return connection_->withHandle([&](void* kept) {
            return perform(static_cast<CURL*>(kept), url, method, headerList.get(), body);
        });
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        throw HTTPTransportError("cannot create a libcurl handle");
    }
    return perform(easy.get(), url, method, headerList.get(), body);
}

HTTPResponse CurlHTTPClient::perform(void* easyHandle, const std::string& url, const std::string& method,
                                     curl_slist* headerList, const std::string& body) const {
    CURL* handle = static_cast<CURL*>(easyHandle);
    char errorText[CURL_ERROR_SIZE] = {};
    ResponseSink sink;
    sink.cap = maxResponseBytes_;

    setOption(handle, CURLOPT_ERRORBUFFER, errorText);
    setOption(handle, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    setOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    setOption(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    setOption(handle, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    setOption(handle, CURLOPT_NOSIGNAL, 1L); // no SIGALRM for DNS time-outs: we run on worker threads
    setOption(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit_.count()));
    setOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // TLS peer and host verification are libcurl's defaults and are never turned off here.
    setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const std::string authorities = authoritiesForTesting(); !authorities.empty()) {
        setOption(handle, CURLOPT_CAINFO, authorities.c_str()); // copied by libcurl
    }
    // libcurl takes proxies from the environment (http_proxy, all_proxy, ...). A plain-http
    // request through a proxy would hand it the whole request, Authorization header included, in
    // clear text, so plain http always goes direct. https requests keep honouring the proxy: they
    // pass it through a CONNECT tunnel, and with separate proxy headers (libcurl's default, set
    // here all the same) the CONNECT request carries none of ours; they travel inside TLS.
    if (!isHTTPS(url)) {
        setOption(handle, CURLOPT_NOPROXY, "*");
    }
    setOption(handle, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    if (CURLSH* share = sharedCaches()) {
        setOption(handle, CURLOPT_SHARE, share);
    }
    setOption(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxResponseBytes_));
    setOption(handle, CURLOPT_WRITEFUNCTION, &writeBody);
    setOption(handle, CURLOPT_WRITEDATA, &sink);
    setOption(handle, CURLOPT_HEADERFUNCTION, &readHeader);
    setOption(handle, CURLOPT_HEADERDATA, &sink);

    if (method == "HEAD") {
        setOption(handle, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body.empty()) {
        setOption(handle, CURLOPT_HTTPGET, 1L);
    } else {
        // The body is sent as given, also when empty, with its exact length.
        setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        setOption(handle, CURLOPT_POSTFIELDS, body.data());
        if (method != "POST") {
            setOption(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }
    setOption(handle, CURLOPT_HTTPHEADER, headerList);

    const CURLcode rc = curl_easy_perform(handle);
    if (sink.overflowed || rc == CURLE_FILESIZE_EXCEEDED) {
        throw HTTPTransportError("response too large: more than " + std::to_string(maxResponseBytes_) +
                                 " bytes");
    }
    if (rc != CURLE_OK) {
        std::string message =
            errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        throw HTTPTransportError(message);
    }
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        status = 0;
    }
    return HTTPResponse{static_cast<std::int64_t>(status), std::move(sink.data), std::move(sink.retryAfter)};
}

} // namespace sorvane
