// The media pause in the running tray application: fake browser players on the session bus, the
// test session's own sound output, and every way a recording or the program can end.

#include "DesktopTestSupport.h"
#include "FakeMediaPlayer.h"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* videoURL = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
// Searched as plain text in the settings file, so a value of false and a missing key both read as
// no pending mute.
constexpr const char* pendingMuteLine = "YouTubePauseController.pendingMute=true";

// Each test gets a fresh fixture, and so its own harness, settings file and log, but the sound
// output belongs to the session and outlives the test. That is why the output is unmuted both
// before and after. Tests call harness.start() themselves, so that players, mute state and
// environment can be set up first.
class MediaPauseTest : public ::testing::Test {
protected:
    MediaPauseTest() {
        setOutputMuted(false);
        // Written before a test starts the program, so that media control is already enabled at
        // launch.
        testing::writeFile(settingsFile(), "recording-media-control-enabled=true\n");
    }

    // The order matters: the program is stopped first, so the log also holds its shutdown lines
    // and its own mute handling is over before the output is reset for the next test.
    ~MediaPauseTest() override {
        if (harness.process() != nullptr && harness.process()->isRunning()) {
            EXPECT_TRUE(harness.stop().has_value());
        }
        EXPECT_THAT(harness.log(), Not(HasSubstr(TrayHarness::canaryKey)));
        setOutputMuted(false);
    }

    std::filesystem::path settingsFile() const {
        return harness.root() / "config" / "Sorvane" / "settings.ini";
    }
    bool pendingMute() const {
        return testing::readFile(settingsFile()).find(pendingMuteLine) != std::string::npos;
    }

    /// A browser playing a video that refuses to pause: the recording mutes the output.
    std::unique_ptr<FakeMediaPlayer> refusingBrowser() {
        // Differs from the browser that does pause only by --pause-fails, which pushes the program
        // to its fallback, muting the output.
        return std::make_unique<FakeMediaPlayer>(
            "chromium.instance31",
            std::vector<std::string>{"--desktop-entry", "chromium", "--url", videoURL, "--pause-fails"});
    }

    /// Starts a recording with a toggle and waits until the media preparation muted the output.
    void startRecordingAndWaitForTheMute(std::size_t recordingNumber = 1) {
        // The log keeps growing over the recordings of one test, so the waits take the recording's
        // number: with 1, the second recording would be satisfied at once by the lines of the
        // first.
        harness.run({"toggle"});
        ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s, recordingNumber)) << harness.log();
        ASSERT_TRUE(harness.waitForLog("snapshot=system-audio", 10s, recordingNumber)) << harness.log();
        // Two separate effects: the output itself is muted, and the settings file notes it, which
        // lets a later launch undo the mute.
        EXPECT_TRUE(outputMuted());
        EXPECT_TRUE(pendingMute());
    }

    // Built before the constructor's body runs, which needs its root folder for the settings file.
    TrayHarness harness;
};

TEST_F(MediaPauseTest, ABrowserVideoIsPausedWhenTheRecordingStartsAndNothingIsMuted) {
    FakeMediaPlayer browser("chromium.instance30", {"--desktop-entry", "chromium", "--url", videoURL});
    // Already paused, so it must receive no command at all.
    FakeMediaPlayer music("rhythmbox", {"--desktop-entry", "org.gnome.Rhythmbox3", "--status", "Paused"});
    ASSERT_TRUE(harness.start()) << harness.log();

    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("youtube pause prepare async complete", 10s)) << harness.log();
    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("finishRecording")) << harness.log();

    EXPECT_EQ(browser.commands(), std::vector<std::string>{"Pause"});
    EXPECT_TRUE(music.commands().empty());
    EXPECT_EQ(harness.countInLog("system-output-muted=true"), 0u);
    EXPECT_FALSE(outputMuted());
    // The preparation runs beside the recording, never before it.
    const std::string log = harness.log();
    // If "startRecording ok" were missing, find would return npos, the largest value, and the
    // comparison would fail as well.
    EXPECT_LT(log.find("startRecording ok"), log.find("youtube pause prepare async begin"));
}

TEST_F(MediaPauseTest, TheMuteIsUndoneWhenTheRecordingStopsByAKeyOrTheMenu) {
    const auto browser = refusingBrowser();
    ASSERT_TRUE(harness.start()) << harness.log();

    startRecordingAndWaitForTheMute(1);
    keys::tap("ctrl+shift+space");
    ASSERT_TRUE(harness.waitForLog("youtube pause restore system-output-muted=false status=0", 10s, 1))
        << harness.log();
    EXPECT_FALSE(outputMuted());
    EXPECT_FALSE(pendingMute());

    // The menu's entry sends the "menu" source, as `sorvane toggle --source menu` does.
    startRecordingAndWaitForTheMute(2);
    harness.run({"toggle", "--source", "menu"});
    // Waits for the second restore line, as the one from the key press is already in the log.
    ASSERT_TRUE(harness.waitForLog("youtube pause restore system-output-muted=false status=0", 10s, 2))
        << harness.log();
    EXPECT_FALSE(outputMuted());
    EXPECT_FALSE(pendingMute());
}

TEST_F(MediaPauseTest, AnOutputTheUserHadMutedStaysMutedAfterTheRecording) {
    const auto browser = refusingBrowser();
    // Muted before the launch, so the program meets a mute that is not its own.
    setOutputMuted(true);
    ASSERT_TRUE(harness.start()) << harness.log();

    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("youtube pause system-output-muted=true previousMuted=true", 10s))
        << harness.log();
    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("finishRecording")) << harness.log();
    // Stopped before the checks, so that neither the recording's end nor the program's exit may
    // have unmuted the output.
    ASSERT_TRUE(harness.stop().has_value());

    EXPECT_TRUE(outputMuted());
    EXPECT_FALSE(pendingMute());
}

TEST_F(MediaPauseTest, TheProgramsExitUndoesTheMuteOfARunningRecording) {
    const auto browser = refusingBrowser();
    ASSERT_TRUE(harness.start()) << harness.log();
    startRecordingAndWaitForTheMute();

    const std::optional<ProcessResult> result = harness.stop(); // SIGTERM
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitCode, 0);

    EXPECT_FALSE(outputMuted());
    EXPECT_FALSE(pendingMute());
    // Exactly one undo. The text leaves out the words before it, so restore lines of either kind,
    // at a recording's end or at launch, would count.
    EXPECT_EQ(harness.countInLog("system-output-muted=false status=0"), 1u) << harness.log();
}

TEST_F(MediaPauseTest, AKilledProgramsMuteIsUndoneByTheNextLaunch) {
    const auto browser = refusingBrowser();
    ASSERT_TRUE(harness.start()) << harness.log();
    startRecordingAndWaitForTheMute();

    // SIGKILL cannot be caught, so no exit code of the program runs and both the mute and its note
    // in the settings stay behind.
    harness.process()->sendSignal(SIGKILL);
    ASSERT_TRUE(harness.process()->waitFor(10s).has_value());
    EXPECT_TRUE(outputMuted());
    EXPECT_TRUE(pendingMute());

    // The same harness means the same settings file, where this launch finds the pending mute.
    ASSERT_TRUE(harness.start()) << harness.log();
    EXPECT_TRUE(harness.waitForLog("youtube pause launch-restore system-output-muted=false status=0"))
        << harness.log();
    EXPECT_FALSE(outputMuted());
    EXPECT_FALSE(pendingMute());
}

TEST_F(MediaPauseTest, AStartThatFailsPreparesNothing) {
    const auto browser = refusingBrowser();
    const std::filesystem::path socket = harness.root() / "pulse-native";
    auto server = std::make_unique<PrivatePulseServer>(PrivatePulseServer::Devices::nullSink, socket);
    // Set before the start, so the program records through the private server, which can be killed
    // without touching the session's output.
    harness.setExtraEnvironment({{"PULSE_SERVER", "unix:" + socket.string()}});
    ASSERT_TRUE(harness.start()) << harness.log();
    // Killed only once the program is up, so the failure hits the start of the recording and not
    // the launch.
    server->kill();

    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("startRecording failed")) << harness.log();
    // An absent log line cannot be waited for; the pause gives a late preparation time to show
    // itself.
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(harness.countInLog("youtube pause prepare async begin"), 0u);
    EXPECT_TRUE(browser->commands().empty());
    EXPECT_FALSE(pendingMute());
    EXPECT_FALSE(outputMuted()); // the session's own output, untouched
}

TEST_F(MediaPauseTest, APlayerThatNeverAnswersDoesNotHoldUpTheRecording) {
    FakeMediaPlayer silent("firefox.instance_4_2", {"--desktop-entry", "firefox", "--never-answers"});
    FakeMediaPlayer browser("chromium.instance30", {"--desktop-entry", "chromium", "--url", videoURL});
    ASSERT_TRUE(harness.start()) << harness.log();

    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("youtube pause prepare async complete", 10s)) << harness.log();
    const std::string log = harness.log();
    EXPECT_LT(log.find("startRecording ok"), log.find("youtube pause prepare async begin"));
    // The silent player does not keep the other one from getting its single Pause.
    EXPECT_EQ(browser.commands(), std::vector<std::string>{"Pause"});
    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("finishRecording")) << harness.log();
}

} // namespace
} // namespace sorvane::test
