/*
 * Drives the HTTP test server over real loopback sockets and checks both the bytes it sends and
 * the requests it records. The client helper connects in its constructor, writes raw bytes and
 * gathers what comes back in one buffer that is never emptied, so the answer counts passed to it
 * are totals for the connection, not increments. Tests usually script an answer, send a request,
 * read until the answer is complete and only then inspect the server's record. That order matters
 * because the server works on its own threads: reading an answer, or waiting for a request count,
 * is what makes the later checks free of races.
 */
#include "support/LocalHTTPServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using sorvane::testing::LocalHTTPServer;
using sorvane::testing::RecordedRequest;
using sorvane::testing::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

/// A bare TCP client, so the server is exercised byte for byte without any HTTP library.
class RawClient {
public:
    // Connects with a blocking socket. A failure is only remembered in connected_; if socket()
    // itself failed, fd_ is -1, connect() fails on it too, and the later send() and reads simply
    // report failure.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // Leaving scope closes the socket, which some tests use to make a client disappear in the
    // middle of a request.
    ~RawClient() { close(); }
    // The object owns its descriptor. A copy would close the same number a second time, possibly
    // after the system had given it to another socket.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    // Loops because the kernel may take only part of the bytes; the view shrinks by what was
    // accepted until nothing is left. True means the bytes were handed to the kernel, not that the
    // server has read them.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    /// Reads until `count` complete answers (head + Content-Length body) arrived, the peer closed
    /// or the time ran out; returns everything read.
    std::string readAnswers(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
        // The deadline is fixed once for the whole call, so data trickling in cannot extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The count runs over everything received since the connection opened. After
        // readAnswers(2), the next single answer is awaited with readAnswers(3); passing 1 would
        // return at once with the old data.
        while (completeAnswers(received_) < count) {
            if (!readSome(deadline)) {
                break;
            }
        }
        return received_;
    }

    /// Reads until the peer closes (true) or the time runs out (false).
    bool readUntilClosed(std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The loop body is empty because readSome() does the work and appends to received_. It
        // ends on a close, a timeout or a poll failure, and closedByPeer_ tells the close apart
        // from the others.
        while (readSome(deadline)) {
        }
        return closedByPeer_;
    }

    const std::string& received() const { return received_; }

    // Resetting fd_ makes a second call harmless, so an explicit close() followed by the
    // destructor closes the descriptor once.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    // Waits for data until the deadline and appends one chunk. False means no more data for this
    // call: either the time ran out or the connection ended, and only the latter sets
    // closedByPeer_.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates, so 0.9 ms left counts as 0 and ends the wait. The check also keeps a
        // negative value away from poll(), which would take it as "wait forever".
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the peer having ended the connection. The flag is never cleared.
        if (n <= 0) {
            closedByPeer_ = true;
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    /// Final (non-1xx) answers fully contained in `bytes`.
    static std::size_t completeAnswers(std::string_view bytes) {
        std::size_t count = 0;
        for (;;) {
            const std::size_t headEnd = bytes.find("\r\n\r\n");
            if (headEnd == std::string_view::npos) {
                return count;
            }
            const std::string_view head = bytes.substr(0, headEnd);
            // Stays 0 when the head has no Content-Length, as with "100 Continue", so the next
            // answer is expected right after the blank line.
            std::size_t length = 0;
            const std::size_t at = head.find("Content-Length: ");
            if (at != std::string_view::npos) {
                // 16 is the length of "Content-Length: ", so the digits start at at + 16 and run
                // to the line's end. When this is the last header, head holds no further "\r\n"
                // and find() gives npos; the resulting huge count is clamped by substr() to the
                // end of head. The name is matched in exactly this spelling.
                length = std::stoul(std::string(head.substr(at + 16, head.find("\r\n", at) - at - 16)));
            }
            if (bytes.size() < headEnd + 4 + length) {
                return count;
            }
            // The interim answer is consumed but not counted. For "HTTP/1.1 100 Continue" followed
            // by a blank line, headEnd is 21 and 25 bytes are dropped, while count stays as it
            // was.
            if (head.substr(0, 12) != "HTTP/1.1 100") {
                ++count;
            }
            bytes.remove_prefix(headEnd + 4 + length);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
    std::string received_;
};

// Builds a complete request whose Content-Length matches the body, 0 for an empty one. Every line
// in extraHeaders must end in "\r\n" itself, because the blank line that ends the head is appended
// directly after it.
std::string post(std::string_view path, std::string_view body, std::string_view extraHeaders = "") {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "\r\n" + std::string(body);
}

// Counts matches by restarting one character after each hit, so overlapping matches would be
// counted too.
std::size_t occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

TEST(LocalHTTPServerTest, ListensOnLoopbackWithAnEphemeralPort) {
    LocalHTTPServer server;
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.baseURL(), "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.url("/openai/v1/chat/completions"), server.baseURL() + "/openai/v1/chat/completions");
    // The first server is still listening here, so the second cannot be given the same port.
    LocalHTTPServer other;
    EXPECT_NE(other.port(), server.port());
}

TEST(LocalHTTPServerTest, RecordsMethodPathHeadersAndBodyAndAnswersFromTheQueue) {
    LocalHTTPServer server;
    server.enqueueResponse(ScriptedResponse::json(201, R"({"first":true})"));
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const auto before = std::chrono::steady_clock::now();
    // The explicit length 3 keeps the NUL byte in the body; building the string from the literal
    // alone would stop at "a". The extra headers carry a lower-case name, blanks around a value
    // and a repeated name, for the lookups below.
    ASSERT_TRUE(client.send(post("/openai/v1/audio/transcriptions?x=1", std::string("a\0b", 3),
                                 "authorization: Bearer k\r\nX-Two:  spaced value \t\r\nX-Two: again\r\n")));
    const std::string answer = client.readAnswers(1);
    EXPECT_EQ(answer.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Content-Length: 14\r\n"), std::string::npos);
    EXPECT_EQ(answer.substr(answer.size() - 14), R"({"first":true})");

    // Asserted rather than expected, since the next line dereferences an optional that is empty
    // when nothing was recorded.
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest request = *server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/openai/v1/audio/transcriptions?x=1");
    EXPECT_EQ(request.path, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(request.httpVersion, "HTTP/1.1");
    EXPECT_EQ(request.body, std::string("a\0b", 3));
    EXPECT_EQ(request.header("Authorization"), "Bearer k");
    EXPECT_EQ(request.header("AUTHORIZATION"), "Bearer k");
    EXPECT_EQ(request.header("x-two"), "spaced value"); // the first one, without outer blanks
    EXPECT_EQ(request.headerCount("X-Two"), 2u);
    EXPECT_FALSE(request.hasHeader("Expect"));
    EXPECT_FALSE(request.header("Missing").has_value());
    EXPECT_FALSE(request.answeredContinue);
    EXPECT_GE(request.firstByteAt, before);
    EXPECT_GE(request.lastByteAt, request.firstByteAt);
    EXPECT_LE(request.lastByteAt, std::chrono::steady_clock::now());
}

TEST(LocalHTTPServerTest, QueueComesFirstThenHandlerThenDefault) {
    LocalHTTPServer server;
    server.setDefaultResponse(ScriptedResponse::json(503, "default"));
    server.enqueueResponse(ScriptedResponse::json(429, "queued"));
    RawClient client(server.port());
    // Two requests but only one queued answer: /a takes the 429 and /b falls through to the
    // default 503.
    ASSERT_TRUE(client.send(post("/a", "") + post("/b", "")));
    std::string answers = client.readAnswers(2);
    EXPECT_EQ(answers.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << answers;
    EXPECT_NE(answers.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << answers;
    EXPECT_EQ(server.pendingResponseCount(), 0u);

    // Set only after both earlier answers were read, so the handler cannot affect /a or /b. The
    // queue is empty by now, which is what lets the handler be asked at all.
    server.setHandler(
        [](const RecordedRequest& request) { return ScriptedResponse::json(200, request.path); });
    ASSERT_TRUE(client.send(post("/from-handler", "")));
    answers = client.readAnswers(3);
    // The body is the end of the buffer, and "/from-handler" is 13 characters long.
    EXPECT_EQ(answers.substr(answers.size() - 13), "/from-handler");

    server.setHandler(nullptr);
    ASSERT_TRUE(client.send(post("/c", "")));
    answers = client.readAnswers(4);
    EXPECT_EQ(answers.substr(answers.size() - 7), "default");
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST(LocalHTTPServerTest, EndpointShapedAnswersAreValidJSON) {
    EXPECT_EQ(ScriptedResponse::transcription("こんにちは \"x\"").body, R"({"text":"こんにちは \"x\""})");
    const ScriptedResponse chat = ScriptedResponse::chatCompletion("清書");
    EXPECT_EQ(chat.status, 200);
    EXPECT_NE(chat.body.find(R"("choices":[{)"), std::string::npos) << chat.body;
    EXPECT_NE(chat.body.find(R"("message":{"content":"清書","role":"assistant"})"), std::string::npos)
        << chat.body;
}

TEST(LocalHTTPServerTest, ReceivesMultiMegabyteBodiesIntact) {
    LocalHTTPServer server;
    // 6291463 bytes, 7 more than 6 MiB, so the body does not end on a round block boundary.
    std::string body(6 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Fills the body with varying bytes, so lost, repeated or shifted pieces show up in the
        // comparison. Index 0 gives 0; index 1 gives 2654435761 >> 13 = 324027, whose low eight
        // bits are 187.
        body[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    RawClient client(server.port());
    // Sends on a second thread because a blocking send of this size can last until the server has
    // read most of it, while this thread already waits for the answer. The two threads use
    // opposite directions of the socket, and only the reader touches received_.
    auto sending = std::async(std::launch::async, [&] { return client.send(post("/upload", body)); });
    const std::string answer = client.readAnswers(1, 20000ms);
    ASSERT_TRUE(sending.get());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(server.requestCount(), 1u);
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, so a mismatch does not print megabytes of
    // binary data.
    EXPECT_TRUE(server.lastRequest()->body == body);
}

TEST(LocalHTTPServerTest, AnswersExpectContinueBeforeTheBody) {
    LocalHTTPServer server;
    RawClient client(server.port());
    ASSERT_TRUE(
        client.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // Nothing is final yet; the interim answer must arrive while the body is still held back.
    client.readAnswers(1, 300ms);
    EXPECT_EQ(client.received(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("hello"));
    const std::string answers = client.readAnswers(1);
    EXPECT_NE(answers.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(server.lastRequest()->answeredContinue);
    EXPECT_EQ(server.lastRequest()->header("Expect"), "100-continue");
    EXPECT_EQ(server.lastRequest()->body, "hello");
}

TEST(LocalHTTPServerTest, KeepsConnectionsAliveOrClosesThemAsAsked) {
    struct Case {
        const char* name;
        std::string request;
        ScriptedResponse response;
        bool expectOpen;
    };
    // A named variable is needed because json() offers no way to set closeAfterAnswer.
    ScriptedResponse closing = ScriptedResponse::json(200, "{}");
    closing.closeAfterAnswer = true;
    const Case cases[] = {
        {"HTTP/1.1 default", post("/k", "x"), ScriptedResponse::json(200, "{}"), true},
        {"HTTP/1.1 close", post("/k", "x", "Connection: close\r\n"), ScriptedResponse::json(200, "{}"),
         false},
        {"HTTP/1.0 default", "GET /k HTTP/1.0\r\n\r\n", ScriptedResponse::json(200, "{}"), false},
        {"HTTP/1.0 keep-alive", "GET /k HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         ScriptedResponse::json(200, "{}"), true},
        {"server closes", post("/k", "x"), closing, false},
    };
    for (const auto& c : cases) {
        // A fresh server per case keeps a leftover scripted answer or connection from reaching the
        // next case.
        LocalHTTPServer server;
        server.enqueueResponse(c.response);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        const std::string answer = client.readAnswers(1);
        EXPECT_NE(answer.find(c.expectOpen ? "Connection: keep-alive\r\n" : "Connection: close\r\n"),
                  std::string::npos)
            << c.name << "\n"
            << answer;
        // For a connection expected to stay open, success means that 300 ms pass without a close,
        // so those cases take the full time. For the others the 5 s are only an upper bound, as
        // the call returns as soon as the close is seen.
        EXPECT_EQ(client.readUntilClosed(c.expectOpen ? 300ms : 5000ms), !c.expectOpen) << c.name;
    }
}

TEST(LocalHTTPServerTest, ServesPipelinedAndSequentialRequestsOnOneConnection) {
    LocalHTTPServer server;
    RawClient client(server.port());
    // Both requests go out as one run of bytes, so the server may receive the start of the second
    // along with the first and must keep it for the next round.
    ASSERT_TRUE(client.send(post("/1", "one") + post("/2", "two")));
    client.readAnswers(2);
    ASSERT_TRUE(client.send(post("/3", "three")));
    EXPECT_EQ(occurrences(client.readAnswers(3), "HTTP/1.1 200 OK"), 3u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "one");
    EXPECT_EQ(requests[1].body, "two");
    EXPECT_EQ(requests[2].body, "three");
    for (const auto& r : requests) {
        // Index 0 for each request shows that the one connection was reused.
        EXPECT_EQ(r.connectionIndex, 0u);
    }
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(LocalHTTPServerTest, DecodesChunkedBodies) {
    LocalHTTPServer server;
    RawClient client(server.port());
    // Chunk sizes are hexadecimal: 5 covers "hello" and A covers the ten characters of ",
    // chunked!". The extension after the semicolon and the trailer after the zero-size chunk must
    // not end up in the body.
    ASSERT_TRUE(client.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\nA;ext=1\r\n, chunked!\r\n0\r\nTrailer: x\r\n\r\n"));
    client.readAnswers(1);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest()->body, "hello, chunked!");
}

TEST(LocalHTTPServerTest, RefusesMalformedOrOversizedRequests) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 "},
        {"not HTTP", "GET / SPDY/3\r\n\r\n", "HTTP/1.1 400 "},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 "},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400 "},
        {"header without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", "HTTP/1.1 400 "},
        {"body too large", "POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n", "HTTP/1.1 413 "},
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
    };
    LocalHTTPServer::Options options;
    // Small limits let short inputs cross them: a declared length of 2000 exceeds 1000, and the
    // 5000-character header exceeds 4096. The oversized body is never sent, so the refusal has to
    // come from the declared length alone.
    options.maxBodyBytes = 1000;
    options.maxHeadBytes = 4096;
    LocalHTTPServer server(options);
    for (const auto& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        EXPECT_TRUE(client.readUntilClosed()) << c.name;
        // rfind() with position 0 matches only at the very start. Each expected status ends in a
        // blank, which leaves the reason phrase open.
        EXPECT_EQ(client.received().rfind(c.status, 0), 0u) << c.name << "\n" << client.received();
    }
    // Refused requests get an answer but are not recorded.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(LocalHTTPServerTest, DelaysTheAnswerAfterRecordingTheRequest) {
    LocalHTTPServer server;
    ScriptedResponse slow = ScriptedResponse::json(200, "{}");
    slow.delay = 400ms;
    server.enqueueResponse(slow);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(post("/slow", "x")));
    // The request is visible to the test while the answer is still held back.
    ASSERT_TRUE(server.waitForRequestCount(1, 5000ms));
    // Holds only while the 400 ms delay is running, so nothing slow should be placed between the
    // wait above and this line.
    EXPECT_EQ(server.answeredCount(), 0u);
    const std::string answer = client.readAnswers(1);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
    // The server's delay starts after the last request byte, and this moment is taken after the
    // answer was read, so the difference cannot be shorter than the delay.
    const auto answeredAfter = std::chrono::steady_clock::now() - server.lastRequest()->lastByteAt;
    EXPECT_GE(answeredAfter, 400ms); // a lower bound of the scripted delay, not a speed check
}

TEST(LocalHTTPServerTest, ClosesWithoutAnsweringOrSendsRawBytesWhenScripted) {
    LocalHTTPServer server;
    ScriptedResponse silent;
    silent.closeWithoutAnswer = true;
    server.enqueueResponse(silent);
    ScriptedResponse raw;
    raw.rawAnswer = "garbage, not HTTP";
    server.enqueueResponse(raw);

    RawClient first(server.port());
    ASSERT_TRUE(first.send(post("/", "x")));
    // Waiting for the close before opening the second connection fixes which client takes which
    // scripted answer.
    EXPECT_TRUE(first.readUntilClosed());
    EXPECT_EQ(first.received(), "");

    RawClient second(server.port());
    ASSERT_TRUE(second.send(post("/", "x")));
    // Reads to the close instead of calling readAnswers(), which would find no HTTP head to count
    // in these bytes.
    EXPECT_TRUE(second.readUntilClosed());
    EXPECT_EQ(second.received(), "garbage, not HTTP");
    // Both requests are recorded, although neither got a formed HTTP answer.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(LocalHTTPServerTest, ClientThatVanishesMidRequestDoesNotDisturbOthers) {
    LocalHTTPServer server;
    {
        RawClient quitter(server.port());
        ASSERT_TRUE(quitter.send("POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\npartial"));
    } // closed with 99993 bytes missing
    {
        RawClient headOnly(server.port());
        ASSERT_TRUE(headOnly.send("GET /x HTTP/1.1\r\nHo"));
    }
    RawClient client(server.port());
    ASSERT_TRUE(client.send(post("/ok", "fine")));
    EXPECT_NE(client.readAnswers(1).find("HTTP/1.1 200 OK"), std::string::npos);
    // Only the complete request counts; the two abandoned ones leave no record.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest()->path, "/ok");
}

TEST(LocalHTTPServerTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
    LocalHTTPServer::Options options;
    options.idleTimeout = 200ms;
    LocalHTTPServer server(options);
    RawClient client(server.port());
    // Sends 3 of the 10 promised bytes and then goes quiet, so the timeout strikes in the middle
    // of a body rather than between requests.
    ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(client.readUntilClosed(10000ms));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(LocalHTTPServerTest, StopCutsShortDelaysAndOpenConnections) {
    // Held by pointer so that the destructor can be run on another thread and its duration
    // bounded.
    auto server = std::make_unique<LocalHTTPServer>();
    ScriptedResponse never = ScriptedResponse::json(200, "{}");
    never.delay = 10min;
    server->enqueueResponse(never);
    RawClient delayed(server->port());
    ASSERT_TRUE(delayed.send(post("/wait", "x")));
    RawClient idle(server->port());
    ASSERT_TRUE(idle.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    // Makes sure the delayed request has fully arrived before destruction starts. The idle
    // client's unfinished request cannot satisfy this count.
    ASSERT_TRUE(server->waitForRequestCount(1, 5000ms));

    // Destruction must return although one answer is scripted ten minutes away and another
    // connection waits for body bytes; both clients then see the connection end.
    auto destroying = std::async(std::launch::async, [&] { server.reset(); });
    ASSERT_EQ(destroying.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(delayed.readUntilClosed());
    EXPECT_TRUE(idle.readUntilClosed());
    EXPECT_EQ(delayed.received(), "");
}

TEST(LocalHTTPServerTest, ServesConnectionsConcurrently) {
    LocalHTTPServer server;
    server.setHandler([](const RecordedRequest& request) {
        ScriptedResponse response = ScriptedResponse::json(200, request.path);
        // The delay is set per path, so the slow and quick requests need no queue order to get the
        // right answers.
        if (request.path == "/slow") {
            response.delay = 5s;
        }
        return response;
    });
    RawClient slow(server.port());
    ASSERT_TRUE(slow.send(post("/slow", "")));
    ASSERT_TRUE(server.waitForRequestCount(1, 5000ms));
    // A second connection gets its answer while the first is still being held back.
    RawClient quick(server.port());
    ASSERT_TRUE(quick.send(post("/quick", "")));
    // The 4 s limit is below the 5 s delay, so a server that handled connections one after another
    // would miss it.
    EXPECT_NE(quick.readAnswers(1, 4000ms).find("/quick"), std::string::npos);
    // A short look that must find nothing. The test ends without waiting for the slow answer,
    // because the server's destructor cuts the delay short.
    EXPECT_EQ(slow.readAnswers(1, 10ms), "");
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(LocalHTTPServerTest, WaitForRequestCountGivesUpWhenNothingArrives) {
    LocalHTTPServer server;
    EXPECT_FALSE(server.waitForRequestCount(1, 50ms));
    EXPECT_FALSE(server.lastRequest().has_value());
}

TEST(LocalHTTPServerTest, ClearRequestsForgetsTheRecord) {
    LocalHTTPServer server;
    RawClient client(server.port());
    ASSERT_TRUE(client.send(post("/a", "")));
    // Reading the answer first ensures that the request was already recorded when the record is
    // cleared.
    client.readAnswers(1);
    server.clearRequests();
    EXPECT_EQ(server.requestCount(), 0u);
    ASSERT_TRUE(client.send(post("/b", "")));
    // Clearing affects the server only; the client's buffer still holds the first answer, so the
    // new one is number 2.
    client.readAnswers(2);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest()->path, "/b");
}
