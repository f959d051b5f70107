// Cold against warm connection for the upload of a dictation, through a TLS server that is 50 ms
// away: socat ends TLS in front of the local test server, and a DelayProxy between the client
// and socat adds 25 ms each way, so every round trip takes 50 ms more.
//
// For a 5 s recording (16 kHz mono AAC, made with ffmpeg), each round measures the time from the
// "stop" (the call that builds and sends the upload) to the moment the server has the upload's
// last byte:
// - cold: a new CurlConnection, nothing open: name lookup, TCP and TLS happen after the stop
//   (the process's TLS session cache may still resume an earlier session, as it would for the
//   application);
// - warm: the connection was warmed up (as at the recording's start) before the stop.
// It prints the median, minimum and maximum of each, their difference, the number of
// connections the server accepted for the warm rounds (one per round: the warm-up's connection
// carries the upload), and the round trip and upload time for comparison.
//
//   build/bench/pipeline/sorvane_bench_warm_connection [ROUNDS]

#include "core/net/CurlConnection.h"
#include "core/net/CurlHTTPClient.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
#include "support/ChildProcess.h"
#include "support/DelayProxy.h"
#include "support/LocalHTTPServer.h"
#include "support/LoopbackPorts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace sorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using sorvane::testing::acceptsConnections;
using sorvane::testing::unusedLoopbackPort;

/// socat ending TLS on 127.0.0.1:port and passing each connection to 127.0.0.1:target.
class TLSFront {
public:
    TLSFront(const fs::path& certificate, const fs::path& key, std::uint16_t target) {
        for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
            port_ = unusedLoopbackPort();
            const std::string listen = "OPENSSL-LISTEN:" + std::to_string(port_) +
                                       ",bind=127.0.0.1,reuseaddr,fork,cert=" + certificate.string() +
                                       ",key=" + key.string() + ",verify=0";
            const std::string forward = "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay";
            pid_ = ::fork();
            if (pid_ == 0) {
                // Quiet: the readiness probes below connect without speaking TLS.
                const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                ::dup2(devNull, STDERR_FILENO);
                ::execlp("socat", "socat", listen.c_str(), forward.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            const auto deadline = Clock::now() + 10s;
            while (!acceptsConnections(port_) && Clock::now() < deadline) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        if (pid_ < 0) {
            throw std::runtime_error("socat did not start (is it installed? scripts/install-deps)");
        }
    }
    ~TLSFront() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Summary {
    double median, minimum, maximum;
};

Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    sorvane::testing::TemporaryFolder folder;
    const fs::path recording = folder.path() / "recording.m4a";
    const fs::path key = folder.path() / "key.pem";
    const fs::path certificate = folder.path() / "cert.pem";
    const auto ffmpeg =
        sorvane::testing::runProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                      "-i", "sine=frequency=440:duration=5", "-ar", "16000", "-ac", "1",
                                      "-c:a", "aac", "-b:a", "32k", "-y", recording.string()});
    const auto openssl =
        sorvane::testing::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                      "-keyout", key.string(), "-out", certificate.string(), "-days", "1",
                                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (ffmpeg.exitCode != 0 || openssl.exitCode != 0) {
        std::fprintf(stderr, "cannot make the recording or the certificate\n%s%s", ffmpeg.err.c_str(),
                     openssl.err.c_str());
        return 1;
    }
    CurlHTTPClient::trustOnlyForTesting(certificate.string());

    sorvane::testing::LocalHTTPServer server;
    server.setDefaultResponse(sorvane::testing::ScriptedResponse::transcription("x"));
    const TLSFront tls(certificate, key, server.port());
    const sorvane::testing::DelayProxy proxy(tls.port(), 25ms);
    const std::string url = "https://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/audio/transcriptions";

    // One round: warm it up or not, then the stop; returns stop -> last request byte at the server.
    const auto round = [&](bool warm) {
        const auto connection = std::make_shared<CurlConnection>();
        if (warm) {
            connection->warmUp(url);
        }
        server.clearRequests();
        GroqTranscriptionProvider provider(
            std::nullopt,
            std::make_unique<CurlHTTPClient>(CurlHTTPClient::defaultTimeLimit,
                                             CurlHTTPClient::defaultMaxResponseBytes, connection),
            GroqTranscriptionProvider::Endpoint{url, "whisper-large-v3"});
        const Clock::time_point stop = Clock::now();
        provider.transcribe(recording, "ja");
        const auto requests = server.requests();
        if (requests.empty() || requests.back().method != "POST") {
            throw std::runtime_error("the upload did not arrive");
        }
        return requests.back().lastByteAt - stop;
    };

    round(false); // the first handshake of the process, outside the figures
    std::vector<double> cold;
    std::vector<double> warm;
    std::vector<double> upload;
    const std::size_t connectionsBefore = server.connectionCount();
    for (int i = 0; i < rounds; ++i) {
        cold.push_back(milliseconds(round(false)));
    }
    const std::size_t coldConnections = server.connectionCount() - connectionsBefore;
    for (int i = 0; i < rounds; ++i) {
        warm.push_back(milliseconds(round(true)));
        const auto request = server.requests().back();
        upload.push_back(milliseconds(request.lastByteAt - request.firstByteAt));
    }
    const std::size_t warmConnections = server.connectionCount() - connectionsBefore - coldConnections;

    const Summary c = summarise(cold);
    const Summary w = summarise(warm);
    const Summary u = summarise(upload);
    std::printf("warm connection, 5 s recording (%ju bytes), 50 ms added round trip, TLS, %d rounds each\n",
                static_cast<std::uintmax_t>(fs::file_size(recording)), rounds);
    std::printf("  stop -> last upload byte, cold: median %.1f ms (min %.1f, max %.1f)\n", c.median,
                c.minimum, c.maximum);
    std::printf("  stop -> last upload byte, warm: median %.1f ms (min %.1f, max %.1f)\n", w.median,
                w.minimum, w.maximum);
    std::printf("  saved by the warm road: %.1f ms (medians)\n", c.median - w.median);
    std::printf("  upload time at the server (first to last request byte), warm: median %.1f ms\n", u.median);
    std::printf(
        "  connections accepted: cold %zu for %d rounds, warm %zu for %d rounds (warm-up + upload on one)\n",
        coldConnections, rounds, warmConnections, rounds);
    return 0;
}
