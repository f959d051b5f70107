/*
 * Drives the curl client over real loopback sockets: a typical test gives a LocalHTTPServer an
 * answer, sends a request to it, then compares the returned response with the script and the
 * server's record with what was sent. Answers are set up before the call, because send returns
 * only when the exchange is over. Failures go through transportErrorOf, which turns the exception
 * into its text so that tests can look for a phrase and for the absence of the secret. The proxy
 * tests change the process environment and the TLS test starts a child process, and both clean up
 * at their end.
 */
#include "core/net/CurlHTTPClient.h"

#include "core/util/UUID.h"
#include "support/LocalHTTPServer.h"
#include "support/LoopbackPorts.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace sorvane;
using sorvane::testing::LocalHTTPServer;
using sorvane::testing::RecordedRequest;
using sorvane::testing::ScriptedResponse;
using namespace std::chrono_literals;

extern char** environ;

namespace {

using sorvane::testing::acceptsConnections;
using sorvane::testing::unusedLoopbackPort;

// Sent as the credential in many tests and then searched for in error texts and in what a proxy
// received, so it has to be a text that cannot turn up there by chance.
constexpr const char* secret = "gsk_never_in_any_message_8d1f";

/// A port on 127.0.0.1 where nothing listens (bound once to learn a free port, then released).
std::string binaryBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The pattern includes NUL and bytes above 127. Without the shifted term it would repeat
        // every 256 bytes and hide a swapped block. Byte 1 is 131, byte 2 is 262 & 0xFF = 6, and
        // byte 128 is (16768 + 1) & 0xFF = 129.
        body[i] = static_cast<char>((i * 131u + (i >> 7)) & 0xFF);
    }
    return body;
}

// Runs the call and returns the text of the HTTPTransportError it throws. If nothing is thrown,
// the test is marked as failed but goes on with an empty string, in which a search for the secret
// finds nothing. Other exception types pass through to the caller.
template <typename F> std::string transportErrorOf(F&& call) {
    try {
        call();
    } catch (const HTTPTransportError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no HTTPTransportError";
    return {};
}

} // namespace

TEST(CurlHTTPClientTest, SendsMethodHeadersAndBodyVerbatimAndReturnsStatusAndBody) {
    LocalHTTPServer server;
    ScriptedResponse answer = ScriptedResponse::json(201, std::string("{\"a\":\"\0\xE3\x81\x82\"}", 11));
    server.enqueueResponse(answer);
    CurlHTTPClient client;
    const std::string body = binaryBody(4096);
    // The empty value is a case of its own: libcurl takes "Name:" with nothing after it as an
    // order to leave the header out, so the client has to pass it in another form for it to be
    // sent.
    const HTTPHeaders headers = {
        {"Authorization", std::string("Bearer ") + secret},
        {"Content-Type", "multipart/form-data; boundary=Boundary-X"},
        {"X-Empty", ""},
        {"x-lower", "Value With  Spaces"},
    };
    const HTTPResponse response =
        client.send(server.url("/openai/v1/audio/transcriptions"), "POST", headers, body);
    EXPECT_EQ(response.statusCode, 201);
    // The scripted body holds a NUL followed by more bytes, so this passes only if the client
    // collects the answer by length and not as a C string.
    EXPECT_EQ(response.data, answer.body);

    // ASSERT and not EXPECT, because the next line dereferences the last request and needs one to
    // be there.
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest request = *server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/openai/v1/audio/transcriptions");
    // Compared inside EXPECT_TRUE, so a mismatch reports just false and does not print 4096 binary
    // bytes.
    EXPECT_TRUE(request.body == body);
    EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + secret);
    EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=Boundary-X");
    EXPECT_EQ(request.header("X-Empty"), "");
    // Sent as x-lower and looked up as X-Lower, since header names ignore letter case. The two
    // spaces inside the value must survive.
    EXPECT_EQ(request.header("X-Lower"), "Value With  Spaces");
    EXPECT_EQ(request.headerCount("Authorization"), 1u);
    // libcurl adds a form Content-Type of its own to a POST unless the caller gives one. A count
    // of one shows that the caller's header took its place and was not sent beside it.
    EXPECT_EQ(request.headerCount("Content-Type"), 1u);
    EXPECT_FALSE(request.hasHeader("Expect"));
    EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
}

TEST(CurlHTTPClientTest, LargeBodiesGoOutAtOnceWithoutExpectContinue) {
    // libcurl would normally ask "Expect: 100-continue" for a body of more than 1 MiB and wait.
    LocalHTTPServer server;
    server.enqueueResponse(ScriptedResponse::transcription("ok"));
    CurlHTTPClient client;
    // Well past the 1 MiB limit, and the odd 3 bytes keep the size from being a multiple of a
    // usual buffer size, so the upload ends with a partly filled piece.
    const std::string body = binaryBody(5 * 1024 * 1024 + 3);
    const HTTPResponse response =
        client.send(server.url("/up"), "POST", {{"Content-Type", "audio/m4a"}}, body);
    EXPECT_EQ(response.statusCode, 200);
    const RecordedRequest request = *server.lastRequest();
    EXPECT_FALSE(request.hasHeader("Expect"));
    EXPECT_FALSE(request.answeredContinue);
    EXPECT_TRUE(request.body == body);
}

TEST(CurlHTTPClientTest, OtherMethodsAndEmptyBodies) {
    LocalHTTPServer server;
    CurlHTTPClient client;
    struct Case {
        std::string method;
        std::string body;
        std::optional<std::string> contentLength;
    };
    // No value means that the header must be missing, which is not the same as "0": the GET sends
    // no length, while POST and DELETE with an empty body must announce a length of 0.
    const Case cases[] = {
        {"GET", "", std::nullopt},
        {"POST", "", "0"},
        {"PUT", "put-body", "8"},
        {"DELETE", "", "0"},
    };
    for (const auto& c : cases) {
        // Drops the record of the previous method, so that the count of 1 below speaks of this
        // request alone. Nothing is queued in this test, so the 200 comes from the server's
        // default answer.
        server.clearRequests();
        EXPECT_EQ(client.send(server.url("/m"), c.method, {}, c.body).statusCode, 200) << c.method;
        ASSERT_EQ(server.requestCount(), 1u) << c.method;
        const RecordedRequest request = *server.lastRequest();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.body, c.body) << c.method;
        EXPECT_EQ(request.header("Content-Length"), c.contentLength) << c.method;
    }
}

TEST(CurlHTTPClientTest, EveryStatusIsASuccessfulResultAndRedirectsAreNotFollowed) {
    LocalHTTPServer server;
    CurlHTTPClient client;
    for (const int status : {200, 204, 299, 301, 302, 307, 400, 401, 404, 429, 500, 503, 599}) {
        // HTTP allows no body in a 204 answer, so that row scripts an empty one.
        ScriptedResponse answer = ScriptedResponse::json(status, status == 204 ? "" : "{\"status\":1}");
        // Location goes out with every status, so the 3xx rows have a target. If the client
        // followed it, a second request would reach the server and the count below would be 2.
        answer.headers.emplace_back("Location", server.url("/elsewhere"));
        server.enqueueResponse(answer);
        server.clearRequests();
        const HTTPResponse response = client.send(server.url("/s"), "POST", {}, "x");
        EXPECT_EQ(response.statusCode, status);
        EXPECT_EQ(response.data, answer.body) << status;
        EXPECT_EQ(server.requestCount(), 1u) << status << ": a redirect was followed";
    }
}

TEST(CurlHTTPClientTest, TimeLimitEndsARequestThatGetsNoAnswer) {
    LocalHTTPServer server;
    ScriptedResponse late = ScriptedResponse::transcription("too late");
    late.delay = 30s; // cut short when the server is destroyed
    server.enqueueResponse(late);
    // The limit is a hundredth of the scripted 30 s delay, so even a slow machine reaches the
    // limit long before the answer.
    CurlHTTPClient client(300ms);
    EXPECT_EQ(client.timeLimit(), 300ms);
    const std::string message = transportErrorOf([&] {
        client.send(server.url("/slow"), "POST", {{"Authorization", secret}}, "x");
    });
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos);
    EXPECT_EQ(server.requestCount(), 1u); // the request itself went out in full
    EXPECT_EQ(CurlHTTPClient().timeLimit(), 60s);
}

TEST(CurlHTTPClientTest, AnswersBeyondTheSizeCapFail) {
    LocalHTTPServer server;
    // The second argument lowers the cap to 1 MiB, which keeps the bodies on both sides of the
    // limit small.
    CurlHTTPClient client(10s, 1024 * 1024);
    EXPECT_EQ(client.maxResponseBytes(), 1024u * 1024u);

    // Exactly at the cap is fine.
    server.enqueueResponse(ScriptedResponse::json(200, std::string(1024 * 1024, 'a')));
    EXPECT_EQ(client.send(server.url("/cap"), "POST", {}, "x").data.size(), 1024u * 1024u);

    // One byte more, announced by Content-Length.
    server.enqueueResponse(ScriptedResponse::json(200, std::string(1024 * 1024 + 1, 'a')));
    std::string message = transportErrorOf([&] { client.send(server.url("/cap"), "POST", {}, "x"); });
    // A search from the end that starts at position 0 can match only at the very front, so this
    // tests for a prefix: the result is 0 if the message begins with the phrase and npos if not.
    EXPECT_EQ(message.rfind("response too large", 0), 0u) << message;

    // Without a length up front (chunked), the cap is enforced while the answer streams in.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // A chunk is its size in hexadecimal, the data and a line end, and 0x10000 is 65536 bytes.
    // Sixteen chunks make exactly 1 MiB, which is still allowed, so the cap is passed within the
    // seventeenth.
    for (int i = 0; i < 20; ++i) {
        chunked += "10000\r\n" + std::string(0x10000, 'b') + "\r\n"; // 20 × 64 KiB = 1.25 MiB
    }
    chunked += "0\r\n\r\n";
    ScriptedResponse raw;
    raw.rawAnswer = chunked;
    server.enqueueResponse(raw);
    message = transportErrorOf([&] { client.send(server.url("/cap"), "POST", {}, "x"); });
    EXPECT_EQ(message.rfind("response too large", 0), 0u) << message;
}

TEST(CurlHTTPClientTest, DefaultCapIs16MiB) {
    EXPECT_EQ(CurlHTTPClient().maxResponseBytes(), 16u * 1024u * 1024u);
    LocalHTTPServer server;
    // One byte past the default, which shows that the number reported by the getter is also the
    // one enforced.
    server.enqueueResponse(ScriptedResponse::json(200, std::string(16 * 1024 * 1024 + 1, 'z')));
    const std::string message =
        transportErrorOf([&] { CurlHTTPClient().send(server.url("/huge"), "POST", {}, "x"); });
    EXPECT_EQ(message.rfind("response too large", 0), 0u) << message;
}

TEST(CurlHTTPClientTest, MissingOrBrokenAnswersAreTransportErrors) {
    struct Case {
        const char* name;
        ScriptedResponse response;
    };
    ScriptedResponse closeSilently;
    closeSilently.closeWithoutAnswer = true;
    // Text without a status line could be taken for an HTTP/0.9 answer, where everything received
    // is the body. The client must not accept it as such.
    ScriptedResponse notHTTP;
    notHTTP.rawAnswer = "this is not HTTP\r\n\r\n";
    // Only 11 of the 100 announced bytes arrive. The client has read a complete 200 status by
    // then, but must still fail and not hand out the part as the answer.
    ScriptedResponse truncated;
    truncated.rawAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part";
    const Case cases[] = {
        {"closed without an answer", closeSilently},
        {"not an HTTP answer", notHTTP},
        {"body shorter than announced", truncated},
    };
    for (const auto& c : cases) {
        // A new server for each case, so that a broken exchange leaves nothing behind for the next
        // one.
        LocalHTTPServer server;
        server.enqueueResponse(c.response);
        const std::string message = transportErrorOf([&] {
            CurlHTTPClient(10s).send(server.url("/x"), "POST", {{"Authorization", secret}}, "x");
        });
        EXPECT_FALSE(message.empty()) << c.name;
        EXPECT_EQ(message.find(secret), std::string::npos) << c.name;
    }
}

TEST(CurlHTTPClientTest, ConnectionRefusedIsATransportErrorWithCurlsText) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/openai/v1/audio/transcriptions";
    const std::string message = transportErrorOf([&] {
        CurlHTTPClient().send(url, "POST", {{"Authorization", secret}}, "x");
    });
    // The first letter is left out so that both "Connect" and "connect" match.
    EXPECT_NE(message.find("onnect"), std::string::npos) << message; // "Failed to connect to ..."
    EXPECT_EQ(message.find(secret), std::string::npos);
    EXPECT_EQ(message.find("Authorization"), std::string::npos);
}

TEST(CurlHTTPClientTest, OnlyHTTPAndHTTPSAreSpoken) {
    // libcurl itself can speak more protocols than HTTP, depending on how it was built, so the
    // client has to restrict it. With file allowed, the first URL would return the contents of a
    // local file.
    for (const std::string url :
         {"file:///etc/hostname", "ftp://127.0.0.1/", "dict://127.0.0.1/", "gopher://127.0.0.1/"}) {
        const std::string message = transportErrorOf([&] { CurlHTTPClient().send(url, "GET", {}, ""); });
        EXPECT_FALSE(message.empty()) << url;
    }
    EXPECT_FALSE(transportErrorOf([] { CurlHTTPClient().send("not a url", "GET", {}, ""); }).empty());
}

TEST(CurlHTTPClientTest, HeadersAndMethodsThatWouldChangeTheRequestAreRefused) {
    LocalHTTPServer server;
    CurlHTTPClient client;
    struct Case {
        const char* name;
        std::string method;
        HTTPHeaders headers;
    };
    // CR and LF end a header line, so a value with them could start a header of its own, and a
    // space or colon in a name would blur where the name ends. The NUL row gives the length 8,
    // seven characters of "Bearer " and the NUL, because a plain literal would stop before it.
    const Case cases[] = {
        {"CR LF in a value",
         "POST",
         {{"Authorization", std::string("Bearer ") + secret + "\r\nX-Injected: 1"}}},
        {"LF in a value", "POST", {{"Authorization", std::string("Bearer ") + secret + "\nX: 1"}}},
        {"NUL in a value", "POST", {{"Authorization", std::string("Bearer \0", 8) + secret}}},
        {"space in a name", "POST", {{"Bad Name", "v"}}},
        {"colon in a name", "POST", {{"X:Y", "v"}}},
        {"empty name", "POST", {{"", "v"}}},
        {"space in the method", "POST / HTTP/1.1\r\n", {}},
        {"empty method", "", {}},
    };
    for (const auto& c : cases) {
        try {
            client.send(server.url("/x"), c.method, c.headers, "x");
            ADD_FAILURE() << c.name << ": sent";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
    // Nothing arrived, so the arguments are checked before any request goes out, not after a part
    // of it.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(CurlHTTPClientTest, UsableFromManyThreadsAtOnce) {
    LocalHTTPServer server;
    // The answer is built from the request itself. Queued answers could not be matched to six
    // threads whose requests arrive in no fixed order.
    server.setHandler(
        [](const RecordedRequest& request) { return ScriptedResponse::json(200, request.body); });
    std::vector<std::future<bool>> runs;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value, because the loop variable changes while earlier
        // threads still run. Each thread makes its own client, and the launch policy forces a real
        // thread where the default could run the work later, inside get.
        runs.push_back(std::async(std::launch::async, [&, t] {
            CurlHTTPClient client;
            bool allEchoed = true;
            for (int i = 0; i < 10; ++i) {
                const std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
                // The text is different for each request, such as t3-7, so an answer that reached
                // the wrong thread is noticed. After a first mismatch the && skips the remaining
                // sends of that thread.
                allEchoed = allEchoed && client.send(server.url("/echo"), "POST", {}, body).data == body;
            }
            return allEchoed;
        }));
    }
    for (auto& run : runs) {
        // Waits for the thread and rethrows what it threw. All six must be done before the count
        // below can be 6 × 10 = 60.
        EXPECT_TRUE(run.get());
    }
    EXPECT_EQ(server.requestCount(), 60u);
}

// ---------------------------------------------------------------------------------------------
// Proxies from the environment: a second local server plays the proxy and records what reaches it.

namespace {

/// Sets environment variables for the scope and puts back what was there before.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name);
            // The old value is copied before apply runs, since setenv may invalidate the pointer
            // from getenv. No value records that the variable was not set, which differs from
            // being set to an empty string.
            saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            apply(name, value);
        }
    }
    ~ScopedEnvironment() {
        // Undone in reverse order, so a name listed twice ends up with the value saved first, the
        // one from before the scope.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first.c_str(), it->second);
        }
    }
    // A copy would restore the same variables a second time, perhaps after others had changed
    // them.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

TEST(CurlHTTPClientTest, PlainHTTPNeverGoesThroughAProxyFromTheEnvironment) {
    LocalHTTPServer proxy;
    // Each row names the variables that point at the proxy: four alone, in both spellings, then
    // all six together.
    const std::vector<std::vector<const char*>> settings = {
        {"http_proxy"},
        {"HTTP_PROXY"},
        {"all_proxy"},
        {"ALL_PROXY"},
        {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY"},
    };
    for (const auto& names : settings) {
        SCOPED_TRACE(names.front() + std::string(names.size() > 1 ? " and the others" : ""));
        // Clears all eight variables first, so that a proxy or an exception list set on the
        // machine cannot decide the result. It also saves their values, which is why the plain
        // setenv calls below are undone at the end of each round.
        ScopedEnvironment environment{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                      {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                                      {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                      {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
        for (const char* name : names) {
            ::setenv(name, proxy.baseURL().c_str(), 1);
        }
        LocalHTTPServer server;
        server.enqueueResponse(ScriptedResponse::transcription("こんにちは"));
        const HTTPResponse response =
            CurlHTTPClient(10s).send(server.url("/openai/v1/audio/transcriptions"), "POST",
                                     {{"Authorization", std::string("Bearer ") + secret}}, "body");
        // Counts connections and not requests, so a connection opened to the proxy and then
        // dropped is noticed too.
        EXPECT_EQ(proxy.connectionCount(), 0u) << "the request went to the proxy";
        EXPECT_EQ(response.statusCode, 200);
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("Bearer ") + secret);
    }
}

TEST(CurlHTTPClientTest, HTTPSStillHonoursTheProxyThroughATunnelThatCarriesNoHeaderOfOurs) {
    LocalHTTPServer proxy;
    proxy.setDefaultResponse(ScriptedResponse::json(403, "{}")); // the proxy refuses the tunnel
    for (const char* name : {"https_proxy", "all_proxy"}) {
        SCOPED_TRACE(name);
        ScopedEnvironment environment{{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                      {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                                      {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
        ::setenv(name, proxy.baseURL().c_str(), 1);
        proxy.clearRequests();
        // The 403 comes from the proxy and not from the addressed host, so it must surface as a
        // transport error and not as a response with that status.
        const std::string message = transportErrorOf([] {
            // Names under .invalid are reserved and do not resolve, so the test depends on the
            // client leaving the lookup to the proxy.
            CurlHTTPClient(10s).send("https://api.sorvane-proxy-test.invalid/openai/v1/audio/transcriptions",
                                     "POST", {{"Authorization", std::string("Bearer ") + secret}}, "body");
        });
        EXPECT_EQ(message.find(secret), std::string::npos);
        ASSERT_EQ(proxy.requestCount(), 1u);
        const RecordedRequest tunnel = proxy.requests()[0];
        EXPECT_EQ(tunnel.method, "CONNECT");
        // The URL names no port, so 443 is filled in from the https scheme.
        EXPECT_EQ(tunnel.target, "api.sorvane-proxy-test.invalid:443");
        EXPECT_FALSE(tunnel.hasHeader("Authorization"));
        // Looks through the values of all headers, since the secret could also travel under
        // another name than Authorization.
        for (const auto& [headerName, value] : tunnel.headers) {
            EXPECT_EQ(value.find(secret), std::string::npos) << headerName;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// TLS: a server with a self-signed certificate must be refused. The server is `openssl s_server`.

namespace {

// Starts a program found through PATH with its standard streams on /dev/null. Without a background
// pointer it waits and returns the exit code, or -1 if the start failed or a signal ended the
// program. With one it stores the process id and returns 0 at once, and the caller has to end and
// reap the process.
int runAndWait(const std::vector<std::string>& arguments, pid_t* background = nullptr) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // The pointers refer to the strings in arguments, which live until the call is over. The
        // cast is needed because the parameter type lacks const, though the strings are not
        // written to.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number directly. The background id is left untouched here, so
    // a caller that set it to -1 can tell that nothing was started. A missing program may also
    // show up later, as exit code 127.
    if (rc != 0) {
        return -1;
    }
    if (background) {
        *background = pid;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(CurlHTTPClientTest, TLSCertificatesAreVerified) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("sorvane-tls-" + UUID::random().uuidString());
    fs::create_directories(folder);
    const std::string key = (folder / "key.pem").string();
    const std::string certificate = (folder / "cert.pem").string();
    // The certificate carries the address as its subjectAltName, so the name matches and the
    // unknown issuer is left as the reason to refuse it. The key has no passphrase, which would
    // otherwise be asked for.
    if (runAndWait({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    certificate, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"}) != 0) {
        // Removed here because GTEST_SKIP leaves the test at once and the cleanup at the end is
        // not reached.
        fs::remove_all(folder);
        GTEST_SKIP() << "the openssl command is not available";
    }
    pid_t server = -1;
    std::uint16_t port = 0;
    // Another process can take the port between the lookup and the start of the server, so there
    // are up to three tries, each with a new port. The id stays or becomes -1 when a try fails,
    // which keeps the loop going.
    for (int attempt = 0; attempt < 3 && server < 0; ++attempt) {
        port = unusedLoopbackPort();
        runAndWait({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                    certificate, "-key", key, "-www", "-quiet"},
                   &server);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server > 0 && !acceptsConnections(port) && std::chrono::steady_clock::now() < deadline) {
            // With WNOHANG the call gives 0 while the child runs and its id once it has exited and
            // been reaped. From then on the id may belong to another process and must not be used.
            if (::waitpid(server, nullptr, WNOHANG) == server) {
                server = -1; // exited, e.g. the port was taken meanwhile
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    // This also guards the kill below: given -1, it would signal every process the user is allowed
    // to signal.
    ASSERT_GT(server, 0) << "openssl s_server did not start";

    const std::string message = transportErrorOf([&] {
        CurlHTTPClient(10s).send("https://127.0.0.1:" + std::to_string(port) + "/", "GET",
                                 {{"Authorization", secret}}, "");
    });
    // The word tells a refused certificate apart from a timeout or a failed connection, which
    // would throw the same exception type.
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos);

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(folder);
}

// A kept connection: warmed up at each recording's start, it carries the warm-up and the upload
// of two dictations in a row on one accepted connection, and the warm-up sends nothing of ours.
TEST(CurlConnectionTest, TwoDictationsInARowUseOneConnection) {
    LocalHTTPServer server;
    server.setDefaultResponse(ScriptedResponse::transcription("x"));
    // Shared, because the connection has to outlive the client that is built anew in each round.
    // That lets the second round find it still open.
    const auto connection = std::make_shared<CurlConnection>();
    const std::string url = server.url("/openai/v1/audio/transcriptions");
    for (int dictation = 0; dictation < 2; ++dictation) {
        connection->warmUp(url); // at the recording's start
        CurlHTTPClient client(10s, CurlHTTPClient::defaultMaxResponseBytes, connection);
        const HTTPResponse response = client.send(url, "POST", {{"Authorization", secret}}, "audio");
        EXPECT_EQ(response.statusCode, 200);
    }
    EXPECT_EQ(server.connectionCount(), 1u);
    const auto uploads = server.requests();
    // Warm-ups go out as HEAD requests and are recorded apart, so the other list holds just the
    // two uploads.
    const auto warmUps = server.headRequests();
    ASSERT_EQ(uploads.size(), 2u);
    ASSERT_EQ(warmUps.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(uploads[i].method, "POST");
        EXPECT_EQ(uploads[i].connectionIndex, 0u);
        EXPECT_EQ(warmUps[i].connectionIndex, 0u);
        // The warm-up was complete before the first byte of its upload, so the two did not overlap
        // on the connection.
        EXPECT_LT(warmUps[i].lastByteAt, uploads[i].firstByteAt);
        EXPECT_FALSE(warmUps[i].hasHeader("Authorization")) << "a warm-up carries nothing of ours";
        EXPECT_TRUE(warmUps[i].body.empty());
    }
}

// Idle past its bound, the connection is closed and the next request connects anew; a warm-up
// that cannot connect is no error and the request after it still goes out.
TEST(CurlConnectionTest, IdleConnectionsCloseAndFailedWarmUpsAreHarmless) {
    LocalHTTPServer server;
    const auto connection = std::make_shared<CurlConnection>(200ms);
    CurlHTTPClient client(10s, CurlHTTPClient::defaultMaxResponseBytes, connection);
    EXPECT_EQ(client.send(server.url("/a"), "GET", {}, "").statusCode, 200);
    EXPECT_TRUE(connection->isOpen());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls with a generous deadline instead of sleeping for 200 ms once, so a slow machine delays
    // the test but does not fail it.
    while (connection->isOpen() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(connection->isOpen()) << "closed once idle for the bound";
    EXPECT_EQ(client.send(server.url("/b"), "GET", {}, "").statusCode, 200);
    // One connection for /a and a second for /b, because the first was closed in between.
    EXPECT_EQ(server.connectionCount(), 2u);

    // A server that is started and destroyed again leaves a URL whose port has just been released,
    // so connecting to it is refused.
    auto closed = std::make_unique<LocalHTTPServer>();
    const std::string refusing = closed->url("/x");
    closed.reset();
    EXPECT_NO_THROW(connection->warmUp(refusing));
    EXPECT_EQ(client.send(server.url("/c"), "GET", {}, "").statusCode, 200);
}
