// Starts that fail before any audio flows: they need no working sound server, and each one must
// leave the controller and the temporary folder exactly as they were.

#include "AllocationCounter.h"
#include "RecorderTestSupport.h"
#include "platform/linux/recorder/RecorderController.h"
#include "platform/linux/recorder/RecorderError.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sorvane {
namespace {

// Pins the idle state: each query on a controller that was never started answers empty or zero,
// and stopping twice in a row is harmless.
TEST(RecorderControllerTest, FreshControllerHasNothingToReport) {
    RecorderController recorder;
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.currentURL(), std::nullopt);
    EXPECT_EQ(recorder.currentMeters(), std::nullopt);
    EXPECT_EQ(recorder.stopRecording(), std::nullopt);
    EXPECT_EQ(recorder.stopRecording(), std::nullopt);
    EXPECT_EQ(recorder.capturedFrameCount(), 0);
    EXPECT_EQ(recorder.interruptionReason(), std::nullopt);

    // Polling the meters while idle must not touch the heap. 24 calls are counted so that an
    // allocation made only on some of them would show too.
    test::AllocationCounter allocations;
    for (int i = 0; i < 24; ++i) {
        EXPECT_FALSE(recorder.currentMeters().has_value());
    }
    EXPECT_EQ(allocations.count(), 0u);
}

/// A unix socket that accepts connections and never says a word: a hung sound server.
class SilentServer {
public:
    // The kernel completes connections into the listen backlog even though accept() is not called.
    // A client therefore connects without error and then waits for a reply that does not come.
    explicit SilentServer(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most size minus one bytes are copied into the zeroed struct, so the path stays
        // null-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0) {
            throw std::runtime_error("cannot listen on " + path.string());
        }
    }
    ~SilentServer() { ::close(fd_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

private:
    int fd_ = -1;
};

// One way to make a start fail, with the error it must produce. The message is only a prefix,
// because the rest can hold paths or library text.
struct FailureCase {
    const char* name;
    std::function<void(test::ScopedEnvironment&, const std::filesystem::path& scratch)> arrange;
    RecorderError::Kind kind;
    const char* message;
};

TEST(RecorderControllerTest, FailedStartThrowsAReadableErrorAndChangesNothing) {
    test::TemporaryFolder scratch;
    // Lives outside the table because the hung-server case fills it through a captured reference,
    // and the socket must stay open while the recorder tries to connect.
    std::optional<SilentServer> silent;
    const FailureCase cases[] = {
        {"server socket missing",
         [](test::ScopedEnvironment& env, const std::filesystem::path& dir) {
             env.set("PULSE_SERVER", "unix:" + (dir / "no-such-socket").string());
         },
         RecorderError::Kind::noSoundServer, "no sound server: "},
        {"no server configured and none running",
         [](test::ScopedEnvironment& env, const std::filesystem::path& dir) {
             // Clears or redirects the places where the client library looks for a server, so one
             // running on the developer's machine is not found.
             env.unset("PULSE_SERVER");
             env.unset("DISPLAY");
             env.set("XDG_RUNTIME_DIR", dir.string());
             env.set("PULSE_RUNTIME_PATH", (dir / "pulse").string());
         },
         RecorderError::Kind::noSoundServer, "no sound server: "},
        {"server never answers",
         [&silent](test::ScopedEnvironment& env, const std::filesystem::path& dir) {
             silent.emplace(dir / "hung");
             env.set("PULSE_SERVER", "unix:" + (dir / "hung").string());
         },
         RecorderError::Kind::noSoundServer, "no sound server: it did not answer within 3.0 s"},
        {"temporary folder missing",
         [](test::ScopedEnvironment& env, const std::filesystem::path& dir) {
             // Overrides the folder the loop has just set. The environment then holds two changes
             // to TMPDIR, which are undone newest first.
             env.set("TMPDIR", (dir / "missing").string());
         },
         RecorderError::Kind::fileFailed, "cannot create the recording file "},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder temporary;
        // Declared before the recorder, so the recorder is destroyed while the case's environment
        // is still in force.
        test::ScopedEnvironment env;
        env.set("TMPDIR", temporary.path().string());
        c.arrange(env, scratch.path());

        RecorderController recorder;
        try {
            recorder.startRecording();
            // Records the failure without leaving the test, so the state checks below and the
            // remaining cases still run.
            ADD_FAILURE() << "the start succeeded";
        } catch (const RecorderError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_FALSE(recorder.isRecording());
        EXPECT_EQ(recorder.currentURL(), std::nullopt);
        EXPECT_EQ(recorder.stopRecording(), std::nullopt);
        EXPECT_TRUE(temporary.entries().empty()) << "the failed start left a file behind";
        silent.reset();
    }
}

} // namespace
} // namespace sorvane
