#pragma once

// A small HTTP/1.1 server for tests: it listens on 127.0.0.1 on an ephemeral port, answers from a
// script and records every request it receives. It stands in for the Groq service (transcriptions
// and chat completions), but any path is accepted.
//
//   sorvane::testing::LocalHTTPServer server;               // listening once constructed
//   server.enqueueResponse(ScriptedResponse::transcription("こんにちは"));
//   ... point a client (or the sorvane binary, through SORVANE_GROQ_BASE_URL) at server.baseURL() ...
//   ASSERT_TRUE(server.waitForRequestCount(1, std::chrono::seconds(10)));
//   const RecordedRequest request = server.requests().at(0);
//
// Each connection is served on its own thread, so a delayed answer on one connection never holds
// up another. Every wait inside the server is bounded, and the destructor (or stop()) cuts short
// delays, closes every connection and joins every thread.
//
// Namespace note: with `using namespace sorvane;` in a test file, write GoogleTest's namespace as
// `::testing::` to keep it apart from this one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sorvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One scripted answer of the server.
struct ScriptedResponse {
    int status = 200;
    std::string body;
    /// Headers sent as given. Content-Length and Connection are always written by the server and
    /// must not be listed here.
    HeaderList headers{{"Content-Type", "application/json"}};
    /// Waited after the last request byte arrived, before answering. Cut short when the server stops.
    std::chrono::milliseconds delay{0};
    /// After the delay, close the connection without sending anything.
    bool closeWithoutAnswer = false;
    /// Close the connection after this answer even when the client asked to keep it open.
    bool closeAfterAnswer = false;
    /// When set, exactly these bytes are sent instead of a formed HTTP answer, then the connection
    /// is closed (for malformed or non-HTTP answers).
    std::optional<std::string> rawAnswer;

    /// 200 with the JSON body {"text": text}, the shape of a transcription answer.
    static ScriptedResponse transcription(std::string_view text);
    /// 200 with a chat-completions answer holding one choice whose message content is `content`.
    static ScriptedResponse chatCompletion(std::string_view content);
    /// The given status with a JSON body.
    static ScriptedResponse json(int status, std::string body);
};

/// A request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;      ///< the request target as sent (path and query)
    std::string path;        ///< the target without its query
    std::string httpVersion; ///< e.g. "HTTP/1.1"
    HeaderList headers;      ///< in arrival order, names and values as sent (values without outer blanks)
    std::string body;        ///< the body bytes (chunked bodies joined)
    bool answeredContinue = false;     ///< the request carried "Expect: 100-continue" and got "100 Continue"
    std::uint64_t connectionIndex = 0; ///< which accepted connection carried it, counted from 0
    std::chrono::steady_clock::time_point firstByteAt; ///< arrival of the request's first byte
    std::chrono::steady_clock::time_point lastByteAt;  ///< arrival of the request's last byte

    /// The first header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    bool hasHeader(std::string_view name) const { return headerCount(name) > 0; }
    std::size_t headerCount(std::string_view name) const;
};

class LocalHTTPServer {
public:
    struct Options {
        /// A connection with no traffic for this long is closed (also bounds every send and receive).
        std::chrono::milliseconds idleTimeout{30000};
        /// Larger request bodies are refused with 413 and the connection is closed.
        std::size_t maxBodyBytes = 512u * 1024u * 1024u;
        /// Longer request heads are refused with 431 and the connection is closed.
        std::size_t maxHeadBytes = 256u * 1024u;
    };

    /// Called on a connection thread for every request that the queue does not answer.
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    /// Binds 127.0.0.1 on an ephemeral port and starts serving; throws std::system_error on failure.
    LocalHTTPServer();
    explicit LocalHTTPServer(Options options);
    ~LocalHTTPServer();
    LocalHTTPServer(const LocalHTTPServer&) = delete;
    LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:PORT", no trailing slash.
    std::string baseURL() const;
    /// baseURL() followed by path (which should begin with '/').
    std::string url(std::string_view path) const;

    /// Answers, in order, for the next requests (first in, first out across all connections).
    void enqueueResponse(ScriptedResponse response);
    /// The answer when the queue is empty and no handler is set. Initially 200 with body "{}".
    void setDefaultResponse(ScriptedResponse response);
    /// Decides the answer when the queue is empty; takes precedence over the default. The handler
    /// runs on a connection thread and must be thread-safe. An empty handler removes it.
    void setHandler(Handler handler);
    /// Scripted answers not yet used.
    std::size_t pendingResponseCount() const;

    /// Copies of every complete request received so far, in order of arrival of their last byte,
    /// HEAD requests aside: those are connection warm-ups, answered 200 without a body by the
    /// server itself (never from the queue, the handler or the default) and kept in headRequests().
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> headRequests() const;
    std::size_t requestCount() const;
    /// The latest request, or nullopt when none arrived.
    std::optional<RecordedRequest> lastRequest() const;
    /// Waits until at least `count` requests have arrived; false when the time ran out first.
    bool waitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const;
    /// Forgets the recorded requests, HEAD requests too (connection indices keep counting).
    void clearRequests();

    /// Connections accepted so far.
    std::size_t connectionCount() const;
    /// Answers fully written to a client so far (raw answers included).
    std::size_t answeredCount() const;

    /// Stops serving: cuts short delays, closes the listening socket and every connection, joins
    /// every thread. Idempotent; the destructor calls it.
    void stop();

private:
    struct Connection;

    void acceptLoop();
    void serveConnection(Connection& connection);
    ScriptedResponse nextResponse(const RecordedRequest& request);
    void reapFinishedConnections(std::unique_lock<std::mutex>& lock);
    bool waitUnlessStopping(std::chrono::milliseconds duration);
    void closeConnectionSocket(Connection& connection, bool sendShutdown);
    bool stopping() const;

    Options options_;
    int listenFD_ = -1;
    int wakeReadFD_ = -1;
    int wakeWriteFD_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::deque<ScriptedResponse> queue_;
    ScriptedResponse defaultResponse_;
    std::shared_ptr<Handler> handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<RecordedRequest> headRequests_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::uint64_t acceptedCount_ = 0;
    std::size_t answeredCount_ = 0;
};

} // namespace sorvane::testing
