/*
 * Checks how the state of a sound server becomes a probe result and a microphone permission. Tests
 * point PULSE_SERVER at a private server, or at a socket path where none answers, before they call
 * probeSoundServer() or ask for the permission, since both find the server through that variable.
 * A server with a real source gives authorized, one whose default is an output's monitor gives
 * unknown but still grants access, and one without sources gives denied. One test uses the
 * session's own PipeWire server and takes its microphone away while it runs.
 */
#include "platform/linux/pulse/SoundServerProbe.h"

#include "RecorderTestSupport.h"
#include "platform/linux/pulse/PulseMicrophonePermission.h"

#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;
using test::ScopedEnvironment;

/// What the microphone check answers, asked the way the application asks.
std::pair<DiagnosticMicrophonePermission, bool> askMicrophone() {
    PulseMicrophonePermission permission;
    // Turns the callback into a value to wait for. The wait has no limit and a promise takes one
    // value, so requestAccess has to call back exactly once; waiting here also keeps the captured
    // promise alive until the answer comes.
    std::promise<bool> granted;
    permission.requestAccess([&](bool answer) { granted.set_value(answer); });
    const bool answer = granted.get_future().get();
    return {permission.authorizationStatus(), answer};
}

TEST(SoundServerProbeTest, TheServerWithADefaultSourceAuthorisesTheMicrophone) {
    PrivatePulseServer server(PrivatePulseServer::Devices::microphone);
    ScopedEnvironment environment;
    environment.set("PULSE_SERVER", server.address());
    const SoundServerStatus status = probeSoundServer();
    EXPECT_TRUE(status.reachable);
    EXPECT_TRUE(status.defaultSourceExists);
    EXPECT_EQ(status.defaultSource, "private_mic");
    EXPECT_FALSE(status.defaultSourceIsMonitor);
    EXPECT_FALSE(status.serverName.empty());
    EXPECT_EQ(askMicrophone(), std::make_pair(DiagnosticMicrophonePermission::authorized, true));
}

// An output's monitor as the default source (what PipeWire offers when no microphone is there)
// records the desktop's sound: recordings still start, but the microphone is not counted as there.
TEST(SoundServerProbeTest, AMonitorAsTheDefaultSourceIsNoMicrophone) {
    PrivatePulseServer server(PrivatePulseServer::Devices::nullSink);
    ScopedEnvironment environment;
    environment.set("PULSE_SERVER", server.address());
    const SoundServerStatus status = probeSoundServer();
    // PulseAudio names a sink's monitor after the sink, so private_sink gives
    // private_sink.monitor.
    EXPECT_EQ(status.defaultSource, "private_sink.monitor");
    EXPECT_TRUE(status.defaultSourceExists);
    EXPECT_TRUE(status.defaultSourceIsMonitor);
    EXPECT_EQ(askMicrophone(), std::make_pair(DiagnosticMicrophonePermission::unknown, true));
}

TEST(SoundServerProbeTest, EachVersionIsNamedForWhatItIs) {
    // For PipeWire the name carries the real version, 0.3.65, while the second argument, 15.0.0,
    // is the PulseAudio version its service reports; the result puts PipeWire first.
    EXPECT_EQ(describeSoundServer("PulseAudio (on PipeWire 0.3.65)", "15.0.0"),
              "PipeWire 0.3.65 (PulseAudio service, protocol of PulseAudio 15.0.0)");
    EXPECT_EQ(describeSoundServer("pulseaudio", "16.1"), "pulseaudio 16.1");
    EXPECT_EQ(describeSoundServer("pulseaudio", ""), "pulseaudio");
    // Without a version the protocol part is left out rather than printed empty.
    EXPECT_EQ(describeSoundServer("PulseAudio (on PipeWire 1.0.5)", ""),
              "PipeWire 1.0.5 (PulseAudio service)");
}

/// `pactl ARGS...` against the session's sound server; its standard output.
std::string pactl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const test::ProcessResult result = test::ChildProcess(argv).wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// PipeWire, as the desktops run it (scripts/test-pipewire): its PulseAudio service is named for
// what it is, the microphone counts as one, and when the microphone goes away PipeWire makes the
// output's monitor the default source, which is no microphone.
TEST(SoundServerProbeTest, PipeWiresServiceIsNamedAndItsMonitorFallbackIsNoMicrophone) {
    const char* server = std::getenv("SORVANE_TEST_SOUND_SERVER");
    if (server == nullptr || std::string_view(server) != "pipewire") {
        GTEST_SKIP() << "runs under scripts/test-pipewire";
    }
    SoundServerStatus status = probeSoundServer();
    ASSERT_TRUE(status.reachable) << status.failure;
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(status.serverName.rfind("PipeWire 0.3.", 0), 0u) << status.serverName;
    EXPECT_NE(status.serverName.find("(PulseAudio service, protocol of PulseAudio "), std::string::npos)
        << status.serverName;
    EXPECT_EQ(status.defaultSource, "sorvane_test_mic");
    EXPECT_FALSE(status.defaultSourceIsMonitor);
    EXPECT_EQ(askMicrophone(), std::make_pair(DiagnosticMicrophonePermission::authorized, true));

    std::string module;
    // The short list has one module a line, its number first and a tab after it. The module that
    // made the microphone is found by the source_name among its arguments, and its number is what
    // unload-module takes.
    for (const std::string& line : testing::splitLines(pactl({"list", "short", "modules"}))) {
        if (line.find("source_name=sorvane_test_mic") != std::string::npos) {
            module = line.substr(0, line.find('\t'));
        }
    }
    ASSERT_FALSE(module.empty());
    pactl({"unload-module", module});
    const auto restore = [] {
        pactl({"load-module", "module-remap-source", "source_name=sorvane_test_mic",
               "master=sorvane_test_sink.monitor", "channels=1", "channel_map=mono"});
    };
    // Up to 50 tries 100 ms apart, about 5 s besides the probes themselves. status still holds the
    // microphone from before the unload, so at least one new probe is made.
    for (int attempt = 0; attempt < 50 && status.defaultSource != "sorvane_test_sink.monitor"; ++attempt) {
        std::this_thread::sleep_for(100ms); // PipeWire picks the new default a moment later
        status = probeSoundServer();
    }
    ASSERT_EQ(status.defaultSource, "sorvane_test_sink.monitor");
    EXPECT_TRUE(status.defaultSourceExists);
    EXPECT_TRUE(status.defaultSourceIsMonitor);
    EXPECT_EQ(askMicrophone(), std::make_pair(DiagnosticMicrophonePermission::unknown, true));
    // The session's server outlives this test, so the microphone is loaded again for whatever runs
    // after it.
    restore();
}

TEST(SoundServerProbeTest, AServerWithoutSourcesDeniesAndNoServerIsUnknown) {
    ScopedEnvironment environment;
    {
        PrivatePulseServer server(PrivatePulseServer::Devices::none);
        environment.set("PULSE_SERVER", server.address());
        const SoundServerStatus status = probeSoundServer();
        EXPECT_TRUE(status.reachable);
        EXPECT_FALSE(status.defaultSourceExists);
        // A server that answers but has no source gives denied; when no server can be reached, as
        // below, the status is unknown, though access is refused both times.
        EXPECT_EQ(askMicrophone(), std::make_pair(DiagnosticMicrophonePermission::denied, false));
    }
    test::TemporaryFolder folder;
    environment.set("PULSE_SERVER", "unix:" + (folder.path() / "nothing-here").string());
    const SoundServerStatus status = probeSoundServer();
    EXPECT_FALSE(status.reachable);
    EXPECT_FALSE(status.failure.empty());
    EXPECT_EQ(askMicrophone(), std::make_pair(DiagnosticMicrophonePermission::unknown, false));
}

TEST(SoundServerProbeTest, AServerThatNeverAnswersEndsInTheTimeLimit) {
    // A listening socket nobody serves: the connection hangs in the handshake.
    test::TemporaryFolder folder;
    const std::string path = (folder.path() / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes a client's connection from the backlog without accept(), so connecting
    // succeeds and the client then waits for a reply that never comes. A missing socket would fail
    // at once and not reach the time limit.
    ASSERT_EQ(::listen(listener, 4), 0);
    ScopedEnvironment environment;
    environment.set("PULSE_SERVER", "unix:" + path);
    const SoundServerStatus status = probeSoundServer(300ms);
    EXPECT_FALSE(status.reachable);
    // The exact text tells the time limit from a refused connection, which would also leave
    // reachable false.
    EXPECT_EQ(status.failure, "the sound server did not answer in time");
    ::close(listener);
}

} // namespace
} // namespace sorvane
