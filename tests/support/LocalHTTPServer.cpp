/*
 * Serves HTTP/1.x on an ephemeral loopback port, so that tests can script the answers and inspect
 * the requests. An accept thread gives each connection its own thread, which parses a request,
 * records it, picks an answer and sends it, repeating while the connection is kept open. The
 * request lists, the script and the counters are shared under mutex_, and changed_ announces new
 * requests, sent answers and the stop. A wake-up pipe in the polls lets stop() interrupt waiting
 * threads, which it joins before closing the shared descriptors.
 */
#include "LocalHTTPServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace sorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Must directly follow the failed call, as it reports the current errno.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Changes only A to Z and ignores the locale, which is enough for header names and tokens.
char lowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) {
            return false;
        }
    }
    return true;
}

// Strips spaces and tabs, not line ends. The result is a view into the caller's text and must not
// outlive it.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

/// True when the comma-separated header value holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        // Whole items are compared: "gzip, Chunked" holds "chunked", while "x-chunked" does not.
        // Without a comma, substr takes all that remains.
        const std::size_t comma = value.find(',');
        const std::string_view item = trimBlanks(value.substr(0, comma));
        if (equalsIgnoringCase(item, token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    // A code missing from the list still gets a well-formed status line.
    default:
        return "Status";
    }
}

// HTTP allows no body for these statuses. Body bytes sent anyway would be taken by the client for
// the start of the next answer.
bool statusHasNoBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

/// Outcome of waiting for a socket.
enum class Wait { ready, timedOut, stopping, failed };

// The deadline is fixed on entry, so interrupted or shortened polls do not extend the wait.
Wait waitFor(int fd, short events, int wakeFD, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFD, POLLIN, 0}};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            return Wait::timedOut;
        }
        // The cast drops fractions, so 0.4 ms left counts as 0; adding one makes poll sleep 1 ms
        // instead of spinning with a zero time-out. The cap keeps the value within int.
        const int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::failed;
        }
        if (rc == 0) {
            continue; // the deadline check above decides
        }
        // Looked at first, so a stop wins even when the socket has data waiting.
        if (fds[1].revents != 0) {
            return Wait::stopping;
        }
        // A hang-up or error counts as ready, because the recv or send that follows reports it.
        if (fds[0].revents & (events | POLLHUP | POLLERR)) {
            return Wait::ready;
        }
    }
}

/// Buffered reading from one connection, with every wait bounded by the idle time-out and cut
/// short by the server's wake-up pipe.
class SocketReader {
public:
    SocketReader(int fd, int wakeFD, std::chrono::milliseconds idleTimeout)
        : fd_(fd), wakeFD_(wakeFD), idleTimeout_(idleTimeout) {}

    // Counts the bytes received but not yet consumed.
    std::size_t available() const { return buffer_.size() - pos_; }
    std::string_view view() const { return std::string_view(buffer_).substr(pos_); }
    // Moves the position only; the bytes stay in the buffer until a later fill(). n must not
    // exceed available(), or the substr in view() throws.
    void consume(std::size_t n) { pos_ += n; }
    Clock::time_point lastFillAt() const { return lastFillAt_; }

    /// Receives more bytes; false on end of stream, error, time-out or stop.
    bool fill() {
        // Drops the consumed part when nothing follows it or when it exceeds 1 MiB. Erasing after
        // each small request would move the remaining bytes again and again. Views taken earlier
        // may become invalid here.
        if (pos_ > 0 && (pos_ >= buffer_.size() || pos_ > (1u << 20))) {
            buffer_.erase(0, pos_);
            pos_ = 0;
        }
        // The time-out starts afresh with each call, so it limits silence on the connection, not
        // the length of a whole request.
        if (waitFor(fd_, POLLIN, wakeFD_, idleTimeout_) != Wait::ready) {
            return false;
        }
        char chunk[256 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of stream and errors look the same to the callers, which treat both as the end
            // of the connection.
            if (n <= 0) {
                return false;
            }
            lastFillAt_ = Clock::now();
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    /// Makes at least n bytes available; false when the stream ends first.
    bool require(std::size_t n) {
        // A fill may bring more than asked for. The surplus stays buffered, which is how a request
        // sent right behind another one is kept for the next round.
        while (available() < n) {
            if (!fill()) {
                return false;
            }
        }
        return true;
    }

    /// Position (relative to view()) of `delimiter`, reading more as needed up to `limit` bytes.
    /// nullopt when the stream ends or the limit is passed first.
    std::optional<std::size_t> find(std::string_view delimiter, std::size_t limit, bool& tooLong) {
        tooLong = false;
        std::size_t searchFrom = 0;
        for (;;) {
            const std::size_t at = view().find(delimiter, searchFrom);
            if (at != std::string_view::npos) {
                // One fill can add up to 256 KiB, so the delimiter may turn up beyond the limit;
                // that is refused like a missing one.
                if (at > limit) {
                    tooLong = true;
                    return std::nullopt;
                }
                return at;
            }
            if (available() > limit) {
                tooLong = true;
                return std::nullopt;
            }
            // Goes back by the delimiter's length less one, to catch a delimiter split between two
            // receives. With a 4-byte delimiter and 10 bytes available the search resumes at 7, as
            // bytes 7 to 9 may be its first three. The offset is relative to view(), so it
            // survives the erase in fill().
            searchFrom = available() >= delimiter.size() ? available() - delimiter.size() + 1 : 0;
            if (!fill()) {
                return std::nullopt;
            }
        }
    }

private:
    int fd_;
    int wakeFD_;
    std::chrono::milliseconds idleTimeout_;
    std::string buffer_;
    // Bytes of buffer_ before this offset are consumed; view() starts here.
    std::size_t pos_ = 0;
    Clock::time_point lastFillAt_{};
};

// Sends everything or returns false. The peer may then have received a part, so the connection
// cannot carry another answer. The idle time-out restarts after each partial send.
bool sendAll(int fd, int wakeFD, std::string_view bytes, std::chrono::milliseconds idleTimeout) {
    while (!bytes.empty()) {
        if (waitFor(fd, POLLOUT, wakeFD, idleTimeout) != Wait::ready) {
            return false;
        }
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            // The socket is non-blocking, so a send after a positive poll can still find no room;
            // it then waits again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Accepts a number only when it fills the whole text apart from outer blanks. "1A" in base 16
// gives 26, while "12x" and "-1" in base 10, and values too large for size_t, give nullopt.
std::optional<std::size_t> parseSize(std::string_view text, int base) {
    text = trimBlanks(text);
    if (text.empty()) {
        return std::nullopt;
    }
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

/// Why reading a request stopped without a request.
enum class ReadFailure { closed, badRequest, headTooLarge, bodyTooLarge };

} // namespace

// ---------------------------------------------------------------------------------------------

ScriptedResponse ScriptedResponse::transcription(std::string_view text) {
    // Building the body with the JSON library escapes quotes and control characters in the text.
    // dump() throws when the text is not valid UTF-8.
    return json(200, nlohmann::json{{"text", text}}.dump());
}

// Wraps the content as the single assistant message of a finished chat completion.
ScriptedResponse ScriptedResponse::chatCompletion(std::string_view content) {
    const nlohmann::json body = {
        {"id", "chatcmpl-local"},
        {"object", "chat.completion"},
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", content}}},
                                            {"finish_reason", "stop"}}})},
    };
    return json(200, body.dump());
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// The first match wins. A header that is present but empty gives an empty string, not nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Shows repeated headers, which header() hides by returning just the first.
std::size_t RecordedRequest::headerCount(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& entry : headers) {
        if (equalsIgnoringCase(entry.first, name)) {
            ++count;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------------

struct LocalHTTPServer::Connection {
    int fd = -1; // guarded by LocalHTTPServer::mutex_; -1 once closed
    // Numbers the connections from 0 in the order they were accepted; recorded requests carry it,
    // so a test can tell whether two shared a connection.
    std::uint64_t index = 0;
    bool finished = false; // guarded by LocalHTTPServer::mutex_
    // Joined by reapFinishedConnections() or by stop(), whichever takes the connection off the
    // list.
    std::thread thread;
};

LocalHTTPServer::LocalHTTPServer() : LocalHTTPServer(Options{}) {}

LocalHTTPServer::LocalHTTPServer(Options options) : options_(options) {
    defaultResponse_ = ScriptedResponse::json(200, "{}");

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throwErrno("LocalHTTPServer: pipe2");
    }
    wakeReadFD_ = wake[0];
    wakeWriteFD_ = wake[1];

    try {
        // Non-blocking, because a client may vanish between poll and accept4, and a blocking
        // accept would then hold the thread.
        listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFD_ < 0) {
            throwErrno("LocalHTTPServer: socket");
        }
        const int yes = 1;
        ::setsockopt(listenFD_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listenFD_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throwErrno("LocalHTTPServer: bind 127.0.0.1");
        }
        if (::listen(listenFD_, 128) != 0) {
            throwErrno("LocalHTTPServer: listen");
        }
        socklen_t length = sizeof address;
        // Port 0 made the kernel choose a port; this reads it back. It is stored before the thread
        // starts, so url() is usable as soon as the constructor returns.
        if (::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throwErrno("LocalHTTPServer: getsockname");
        }
        port_ = ntohs(address.sin_port);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (...) {
        // The destructor does not run when this constructor throws, so the descriptors opened so
        // far are closed here.
        if (listenFD_ >= 0) {
            ::close(listenFD_);
        }
        ::close(wakeReadFD_);
        ::close(wakeWriteFD_);
        throw;
    }
}

LocalHTTPServer::~LocalHTTPServer() {
    stop();
}

std::string LocalHTTPServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LocalHTTPServer::url(std::string_view path) const {
    // The path is appended as it stands, so it has to bring its own leading slash.
    return baseURL() + std::string(path);
}

// Queued responses are used up in order, one per request, whichever connection the request comes
// in on.
void LocalHTTPServer::enqueueResponse(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(response));
}

void LocalHTTPServer::setDefaultResponse(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    defaultResponse_ = std::move(response);
}

void LocalHTTPServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    // Held by shared_ptr so that a call in progress keeps its handler alive while a test replaces
    // it. An empty handler removes the current one.
    handler_ = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

std::size_t LocalHTTPServer::pendingResponseCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::vector<RecordedRequest> LocalHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can inspect it without the lock while more requests arrive.
    return requests_;
}

std::size_t LocalHTTPServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::optional<RecordedRequest> LocalHTTPServer::lastRequest() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) {
        return std::nullopt;
    }
    return requests_.back();
}

// Returns at once when the count is already reached, and false on time-out. Requests count once
// they are fully read, before their answer; HEAD requests are not included.
bool LocalHTTPServer::waitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Empties both request lists. The connection and answer counters keep running, so compare those
// with an earlier reading.
void LocalHTTPServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    headRequests_.clear();
}

std::vector<RecordedRequest> LocalHTTPServer::headRequests() const {
    std::lock_guard lock(mutex_);
    return headRequests_;
}

std::size_t LocalHTTPServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(acceptedCount_);
}

// Includes answers to HEAD requests, so it can exceed requestCount().
std::size_t LocalHTTPServer::answeredCount() const {
    std::lock_guard lock(mutex_);
    return answeredCount_;
}

// Takes mutex_, so code that already holds it must read stopping_ directly.
bool LocalHTTPServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void LocalHTTPServer::stop() {
    {
        std::lock_guard lock(mutex_);
        // A repeated call returns here, which lets the destructor follow an explicit stop().
        if (stopped_) {
            return;
        }
        stopping_ = true;
        stopped_ = true;
    }
    // Ends the scripted delays in waitUnlessStopping(), which sleep on the condition variable and
    // not in poll.
    changed_.notify_all();
    // The pipe is never read, so once written it wakes every poll of every thread for good.
    const char byte = 1;
    while (::write(wakeWriteFD_, &byte, 1) < 0 && errno == EINTR) {
    }
    // Joined first, as this thread is the one that adds connections; afterwards the list can only
    // be taken apart.
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    // The connections are moved to a local list and joined without the lock. Each connection
    // thread needs mutex_ to close its socket and mark itself finished, so joining under the lock
    // would deadlock.
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) {
            // Checked under the lock: a thread sets fd to -1 as it closes the socket, so shutdown
            // cannot hit a number that now belongs to something else.
            if (connection->fd >= 0) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        if (connection->thread.joinable()) {
            connection->thread.join();
        }
    }
    ::close(listenFD_);
    ::close(wakeReadFD_);
    ::close(wakeWriteFD_);
    listenFD_ = wakeReadFD_ = wakeWriteFD_ = -1;
}

// Expects the lock held and returns with it held, but releases it while joining. Whatever the
// caller read under the lock before must be read again afterwards.
void LocalHTTPServer::reapFinishedConnections(std::unique_lock<std::mutex>& lock) {
    std::list<std::unique_ptr<Connection>> finished;
    for (auto it = connections_.begin(); it != connections_.end();) {
        // Fetched before the splice, which moves the node to the other list; stepping on from it
        // would then walk that list instead.
        auto next = std::next(it);
        if ((*it)->finished) {
            finished.splice(finished.end(), connections_, it);
        }
        it = next;
    }
    lock.unlock();
    for (auto& connection : finished) {
        connection->thread.join();
    }
    lock.lock();
}

void LocalHTTPServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFD_, POLLIN, 0}, {wakeReadFD_, POLLIN, 0}};
        // The one-second time-out lets finished connections be reaped even when no new client
        // arrives.
        const int rc = ::poll(fds, 2, 1000);
        {
            std::unique_lock lock(mutex_);
            if (stopping_) {
                return;
            }
            reapFinishedConnections(lock);
        }
        if (rc <= 0 || (fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory, the waiting client stays in the backlog and poll would
            // return at once. The short pause avoids a busy loop and gives open connections time
            // to end.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

        std::lock_guard lock(mutex_);
        // The lock was released since the check above, so a stop may have begun meanwhile.
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->index = acceptedCount_++;
        // The Connection lives on the heap, so this reference stays valid while the list changes.
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        // Started under the lock, which the new thread needs for its first step. The thread member
        // is therefore assigned before the connection can be marked finished and joined.
        ref.thread = std::thread([this, &ref] { serveConnection(ref); });
    }
}

// True when the whole duration has passed, false when the server stops. Notifications about
// requests wake it too, but the condition sends it back to sleep.
bool LocalHTTPServer::waitUnlessStopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

// Closes the socket and sets fd to -1 in one locked step, which stop() relies on when it shuts
// down the sockets still open.
void LocalHTTPServer::closeConnectionSocket(Connection& connection, bool sendShutdown) {
    std::lock_guard lock(mutex_);
    if (connection.fd >= 0) {
        if (sendShutdown) {
            ::shutdown(connection.fd, SHUT_RDWR);
        }
        ::close(connection.fd);
        connection.fd = -1;
    }
}

// Picks from the queue first, then asks the handler, and falls back to the default response.
ScriptedResponse LocalHTTPServer::nextResponse(const RecordedRequest& request) {
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            ScriptedResponse response = std::move(queue_.front());
            queue_.pop_front();
            return response;
        }
        if (!handler_) {
            return defaultResponse_;
        }
        handler = handler_;
    }
    // Called without the lock, so the handler may use the server's own methods. Several
    // connections can be inside it at once, so any state it shares needs its own protection.
    return (*handler)(request);
}

// Handles one connection from its first request to its close. The local copy of fd stays valid
// throughout, because this thread alone closes the socket; stop() merely shuts it down.
void LocalHTTPServer::serveConnection(Connection& connection) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = connection.fd;
    }
    const auto idle = options_.idleTimeout;
    SocketReader reader(fd, wakeReadFD_, idle);

    // Answers an unreadable request and ends the connection.
    auto refuse = [&](int status) {
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, wakeReadFD_, answer, idle);
    };

    // Reads one request; on failure tells why.
    auto readRequest = [&](RecordedRequest& request) -> std::optional<ReadFailure> {
        // Empty lines before a request line are ignored.
        for (;;) {
            // Two bytes are needed to recognise an empty line. A client that simply ends a
            // kept-open connection also leaves through this return.
            if (!reader.require(2)) {
                return ReadFailure::closed;
            }
            if (reader.view().substr(0, 2) != "\r\n") {
                break;
            }
            reader.consume(2);
        }
        // The time of the receive that brought the first bytes. For a request already in the
        // buffer it is the earlier receive that delivered it.
        request.firstByteAt = reader.lastFillAt();

        bool tooLong = false;
        const auto headEnd = reader.find("\r\n\r\n", options_.maxHeadBytes, tooLong);
        if (!headEnd) {
            return tooLong ? ReadFailure::headTooLarge : ReadFailure::closed;
        }
        // Copied, because reading the body may move or erase the buffer while the views below
        // still point into the head.
        const std::string head(reader.view().substr(0, *headEnd));
        reader.consume(*headEnd + 4);

        std::string_view rest = head;
        // Without any header there is no line end, and the whole head is the request line.
        const std::size_t lineEnd = rest.find("\r\n");
        const std::string_view requestLine = rest.substr(0, lineEnd);
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
        const std::size_t sp1 = requestLine.find(' ');
        // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // between them. An empty method or an empty target is refused.
        const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
            return ReadFailure::badRequest;
        }
        request.method = std::string(requestLine.substr(0, sp1));
        request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        request.httpVersion = std::string(requestLine.substr(sp2 + 1));
        if (request.httpVersion.rfind("HTTP/1.", 0) != 0) {
            return ReadFailure::badRequest;
        }
        // "/a?b=1" gives "/a". Without a question mark find returns npos and substr keeps the
        // whole target.
        request.path = request.target.substr(0, request.target.find('?'));

        while (!rest.empty()) {
            const std::size_t end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
                line.front() == '\t') {
                return ReadFailure::badRequest; // no name, or an obsolete folded line
            }
            // Order, spelling and repeated names are kept as sent, so tests can check exactly what
            // the client wrote.
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trimBlanks(line.substr(colon + 1))));
        }

        // Body framing.
        bool chunked = false;
        std::optional<std::size_t> contentLength;
        for (const auto& [name, value] : request.headers) {
            if (equalsIgnoringCase(name, "Transfer-Encoding")) {
                // Without chunked framing the end of such a body cannot be found, so the request
                // is refused.
                if (!hasToken(value, "chunked")) {
                    return ReadFailure::badRequest;
                }
                chunked = true;
            } else if (equalsIgnoringCase(name, "Content-Length")) {
                const auto length = parseSize(value, 10);
                // A repeated Content-Length is accepted when the values agree: 5 and 5 pass, 5 and
                // 6 are refused.
                if (!length || (contentLength && *contentLength != *length)) {
                    return ReadFailure::badRequest;
                }
                contentLength = length;
            }
        }
        const bool hasBody = chunked || (contentLength && *contentLength > 0);
        // Refused on the announced length, before any of the body is waited for. With chunked
        // framing the length is ignored and the limit is applied while reading.
        if (contentLength && *contentLength > options_.maxBodyBytes && !chunked) {
            return ReadFailure::bodyTooLarge;
        }

        const auto expect = request.header("Expect");
        // The interim answer goes out only while no body byte has arrived; a client already
        // sending is not waiting for it. Lengths over the limit were refused above, so such a body
        // is not invited.
        if (expect && equalsIgnoringCase(*expect, "100-continue") && request.httpVersion != "HTTP/1.0" &&
            hasBody && reader.available() == 0) {
            if (!sendAll(fd, wakeReadFD_, "HTTP/1.1 100 Continue\r\n\r\n", idle)) {
                return ReadFailure::closed;
            }
            request.answeredContinue = true;
        }

        if (chunked) {
            for (;;) {
                const auto sizeEnd = reader.find("\r\n", 4096, tooLong);
                if (!sizeEnd) {
                    return tooLong ? ReadFailure::badRequest : ReadFailure::closed;
                }
                std::string_view sizeLine = reader.view().substr(0, *sizeEnd);
                // Drops chunk extensions: "1a;x=y" becomes "1a", which is 26 bytes.
                sizeLine = sizeLine.substr(0, sizeLine.find(';'));
                const auto size = parseSize(sizeLine, 16);
                reader.consume(*sizeEnd + 2);
                if (!size) {
                    return ReadFailure::badRequest;
                }
                if (*size == 0) {
                    // Trailers up to an empty line.
                    for (;;) {
                        const auto trailerEnd = reader.find("\r\n", options_.maxHeadBytes, tooLong);
                        if (!trailerEnd) {
                            return tooLong ? ReadFailure::headTooLarge : ReadFailure::closed;
                        }
                        // Trailer lines are read and discarded. They must still be consumed, or
                        // they would be taken for the start of the next request.
                        reader.consume(*trailerEnd + 2);
                        if (*trailerEnd == 0) {
                            break;
                        }
                    }
                    break;
                }
                if (request.body.size() + *size > options_.maxBodyBytes) {
                    return ReadFailure::bodyTooLarge;
                }
                if (!reader.require(*size + 2)) {
                    return ReadFailure::closed;
                }
                request.body.append(reader.view().substr(0, *size));
                // Each chunk ends with a line break of its own that is not part of the body: "abc"
                // arrives as "3\r\nabc\r\n". Anything else there means the size was wrong.
                if (reader.view().substr(*size, 2) != "\r\n") {
                    return ReadFailure::badRequest;
                }
                reader.consume(*size + 2);
            }
        } else if (contentLength && *contentLength > 0) {
            if (!reader.require(*contentLength)) {
                return ReadFailure::closed;
            }
            request.body.assign(reader.view().substr(0, *contentLength));
            // Consumes exactly the announced length; what follows belongs to the next request.
            reader.consume(*contentLength);
        }
        request.lastByteAt = reader.lastFillAt();
        return std::nullopt;
    };

    bool keepOpen = true;
    // Decides how the socket is closed: true lets the client read the last answer in peace, false
    // cuts the connection at once.
    bool graceful = true;
    while (keepOpen) {
        RecordedRequest request;
        request.connectionIndex = connection.index;
        if (const auto failure = readRequest(request)) {
            switch (*failure) {
            case ReadFailure::closed:
                // The client is gone or silent, or the server is stopping, so there is nobody to
                // answer.
                graceful = false;
                break;
            case ReadFailure::badRequest:
                refuse(400);
                break;
            case ReadFailure::headTooLarge:
                refuse(431);
                break;
            case ReadFailure::bodyTooLarge:
                refuse(413);
                break;
            }
            // Leaves the loop after any failed read, because the start of a next request can no
            // longer be located.
            break;
        }

        const auto connectionHeader = request.header("Connection");
        // HTTP/1.0 closes unless the client asks for keep-alive; later 1.x versions stay open
        // unless it asks for close.
        const bool clientKeepsAlive = request.httpVersion == "HTTP/1.0"
                                          ? (connectionHeader && hasToken(*connectionHeader, "keep-alive"))
                                          : !(connectionHeader && hasToken(*connectionHeader, "close"));

        const bool warmUp = request.method == "HEAD";
        {
            // Recorded before an answer is chosen, so waitForRequestCount() also sees requests
            // whose answer is delayed or withheld.
            std::lock_guard lock(mutex_);
            (warmUp ? headRequests_ : requests_).push_back(request);
        }
        changed_.notify_all();

        // A HEAD request is a client warming its connection up: answered here, never from the
        // script, which stays for the requests that carry the work.
        ScriptedResponse emptyAnswer;
        emptyAnswer.headers = {};
        const ScriptedResponse response = warmUp ? emptyAnswer : nextResponse(request);
        // A stop during the delay drops the answer.
        if (response.delay.count() > 0 && !waitUnlessStopping(response.delay)) {
            graceful = false;
            break;
        }
        if (response.closeWithoutAnswer) {
            graceful = false;
            break;
        }
        bool sent;
        // Raw bytes go out unchanged, without added headers. Their framing is unknown here, so the
        // connection is not reused afterwards.
        if (response.rawAnswer) {
            sent = sendAll(fd, wakeReadFD_, *response.rawAnswer, idle);
            keepOpen = false;
        } else {
            keepOpen = clientKeepsAlive && !response.closeAfterAnswer;
            // A HEAD answer still states the length of the body but must not carry it.
            const bool withBody = !statusHasNoBody(response.status) && request.method != "HEAD";
            std::string head =
                "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
            for (const auto& [name, value] : response.headers) {
                head += name + ": " + value + "\r\n";
            }
            if (!statusHasNoBody(response.status)) {
                // Added on top of the scripted headers, as is Connection below; a response that
                // lists either itself would send it twice.
                head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            }
            head += keepOpen ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
            sent = sendAll(fd, wakeReadFD_, head, idle) &&
                   (!withBody || sendAll(fd, wakeReadFD_, response.body, idle));
        }
        if (!sent) {
            graceful = false;
            break;
        }
        {
            std::lock_guard lock(mutex_);
            // Counted once the whole answer is handed to the socket, which does not mean that the
            // client has read it.
            ++answeredCount_;
        }
        changed_.notify_all();
    }

    if (graceful) {
        // Lingering close: stop sending, then read what the client still sends (bounded), so the
        // kernel does not reset the connection before the client has read the answer.
        ::shutdown(fd, SHUT_WR);
        // Limits the lingering to about two seconds in total; half a second of silence, or a stop,
        // ends it sooner.
        const auto lingerUntil = Clock::now() + std::chrono::seconds(2);
        char sink[16 * 1024];
        while (Clock::now() < lingerUntil &&
               waitFor(fd, POLLIN, wakeReadFD_, std::chrono::milliseconds(500)) == Wait::ready) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            // Goes on after received data or EINTR, and ends when the client has closed or the
            // read fails.
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                break;
            }
        }
    }
    closeConnectionSocket(connection, !graceful);
    std::lock_guard lock(mutex_);
    // Set as the last step, so the join in reapFinishedConnections() has almost nothing left to
    // wait for.
    connection.finished = true;
}

} // namespace sorvane::testing
