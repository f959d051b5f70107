// The media pause through the real session bus and a sound server of the test's own: fake MPRIS
// players stand in for browsers and music players, and the null sink's mute switch is read back
// with pactl.

#include "platform/linux/media/MprisYouTubePauseController.h"

#include "FakeMediaPlayer.h"
#include "fakes/LogCapture.h"
#include "platform/linux/media/PulseOutputMute.h"
#include "platform/linux/media/QtMediaPlayers.h"
#include "platform/linux/settings/IniSettingsFile.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::fakes::LogCapture;
using test::FakeMediaPlayer;
using test::PrivatePulseServer;
using test::ScopedEnvironment;
using test::TemporaryFolder;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The two addresses are the two cases the controller tells apart: a playing browser at videoURL is
// counted as a tab and paused, while one at otherURL is logged with tabs=0 and gets no command.
constexpr const char* videoURL = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
constexpr const char* otherURL = "https://example.org/podcast/episode-12";

/// Runs the event loop of the main thread until `predicate` holds or the limit passes.
template <class Predicate> bool spinUntil(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is tested before the clock, so a condition that already holds succeeds even
    // with a zero limit.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Qt returns as soon as no event is pending, so the short sleep after it keeps the loop
        // from taking a whole core while it waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Each test gets its own sound server, settings file and log, while the players share the real
// session bus. A test starts its players in order, calls prepare(), then compares four things: the
// commands the players received, the sink's mute switch, the pending-mute note on disk and the log
// lines. The order of starts matters, because the guard judges by the player that began playing
// last.
class MprisYouTubePauseControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so
        // both are static and outlast this function.
        static int argc = 1;
        static char name[] = "sorvane_media_tests";
        static char* argv[] = {name, nullptr};
        // Qt allows one application object per process, and this function runs again when the
        // suite is repeated.
        if (QCoreApplication::instance() == nullptr) {
            new QCoreApplication(argc, argv); // lives for the test process
        }
    }

    MprisYouTubePauseControllerTest() {
        // Set before the controller and its PulseOutputMute exist, so that the mute goes to the
        // test's server and not to the desktop's own.
        environment.set("PULSE_SERVER", server.address());
        players = std::make_shared<QtMediaPlayers>();
        settings = std::make_shared<IniSettingsFile>(folder.path() / "settings.ini");
        // The fixture keeps its own references to players and settings, so a test can write a
        // setting the controller will read, or build a second controller on the same ones.
        controller = std::make_shared<MprisYouTubePauseController>(
            players, std::make_shared<PulseOutputMute>(), settings);
    }

    /// Starts a fake player and waits until it is on the bus and its start has been seen.
    void startPlayer(const std::string& instance, const std::vector<std::string>& options) {
        // Instance names must differ within a test: emplace keeps the first entry, and a second
        // player of the same name would be started and dropped at once. The wait that follows has
        // a predicate that is never true, so it always pumps events for the full 150 ms, and its
        // false result means nothing.
        running.emplace(instance, std::make_unique<FakeMediaPlayer>(instance, options));
        // Its "started playing" signal reaches the watcher through the event loop.
        spinUntil([] { return false; }, 150ms);
    }

    /// The commands the player received, in order.
    std::vector<std::string> commandsOf(const std::string& instance) const {
        // Throws std::out_of_range for an instance that startPlayer was never given.
        return running.at(instance)->commands();
    }

    std::optional<SystemAudioSnapshot> prepare() {
        // The controller runs on a worker so that the main thread stays free to deliver bus events
        // while it waits. Calling it directly here would stop the event loop for the whole call.
        auto done =
            std::async(std::launch::async, [this] { return controller->prepareYouTubeBeforeRecording(); });
        spinUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s);
        // Also rethrows what the worker threw, so an exception in the controller fails the test.
        // The 30 s above limits the pumping only; this call still waits for the worker.
        return done.get();
    }

    // The address is passed explicitly, so the answer does not depend on PULSE_SERVER or on what
    // the controller believes it did.
    bool sinkMuted() const { return test::outputMuted(server.address()); }
    void setSinkMuted(bool muted) const { test::setOutputMuted(muted, server.address()); }

    std::optional<bool> pendingMute() const {
        // A fresh object on the same path reads what is on disk, as the next launch would, instead
        // of what `settings` holds in memory. The tests expect true while an unmute is owed and
        // nullopt once nothing is.
        return IniSettingsFile(folder.path() / "settings.ini")
            .boolValue("YouTubePauseController.pendingMute");
    }

    std::size_t linesWith(std::string_view fragment) const {
        std::size_t count = 0;
        for (const std::string& line : log.lines()) {
            // Counts lines, not occurrences: a line that holds the fragment twice adds 1.
            count += line.find(fragment) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Members are destroyed in reverse order, so the players in `running` go first, then the
    // controller and what it uses, and the server last, after PULSE_SERVER has been restored.
    PrivatePulseServer server{PrivatePulseServer::Devices::nullSink};
    ScopedEnvironment environment;
    TemporaryFolder folder;
    LogCapture log;
    std::shared_ptr<QtMediaPlayers> players;
    std::shared_ptr<IniSettingsFile> settings;
    std::shared_ptr<MprisYouTubePauseController> controller;
    std::map<std::string, std::unique_ptr<FakeMediaPlayer>> running;
};

TEST_F(MprisYouTubePauseControllerTest, NoBrowserRunningTouchesNothing) {
    startPlayer("rhythmbox", {"--desktop-entry", "org.gnome.Rhythmbox3", "--status", "Playing"});

    // An empty result means there is no mute to undo. When the controller did mute, the snapshot
    // holds the state before it: false for an audible output, true for one already muted.
    EXPECT_EQ(prepare(), std::nullopt);

    EXPECT_THAT(log.lines(), Contains("youtube pause skipped no supported browser running"));
    EXPECT_THAT(commandsOf("rhythmbox"), IsEmpty());
    EXPECT_FALSE(sinkMuted());
}

TEST_F(MprisYouTubePauseControllerTest, AVideoPlayingInABrowserIsPausedAndNothingIsMuted) {
    // Without "--status" the fake counts as playing, as isPlayied=true in the log below shows.
    startPlayer("chromium.instance4242", {"--desktop-entry", "chromium", "--url", videoURL});

    EXPECT_EQ(prepare(), std::nullopt);

    EXPECT_EQ(commandsOf("chromium.instance4242"), std::vector<std::string>{"Pause"});
    // The spelling "isPlayied" is matched as the controller logs it; changing it here alone would
    // fail the test.
    EXPECT_TRUE(log.find({"youtube pause media-remote reason=fast-preflight snapshot displayID=chromium",
                          "isPlayied=true target=chromium"}));
    EXPECT_TRUE(
        log.find({"media-remote-pause reason=fast-preflight browser=Chromium sent=true confirmed=true"}));
    EXPECT_FALSE(sinkMuted());
    EXPECT_EQ(pendingMute(), std::nullopt);
}

TEST_F(MprisYouTubePauseControllerTest, AMusicPlayerPlayingAloneIsNeverPausedByTheGuard) {
    startPlayer("chromium.instance7",
                {"--desktop-entry", "chromium", "--url", otherURL, "--status", "Paused"});
    // Started last and the only one playing, so it is the player the guard finds and names in
    // guardedDisplayID.
    startPlayer("rhythmbox", {"--desktop-entry", "org.gnome.Rhythmbox3", "--status", "Playing"});

    EXPECT_EQ(prepare(), std::nullopt);

    EXPECT_THAT(commandsOf("rhythmbox"), IsEmpty());
    EXPECT_THAT(commandsOf("chromium.instance7"), IsEmpty());
    EXPECT_TRUE(log.find({"media-remote-pause skipped reason=fast-preflight browser=Chromium",
                          "guardedDisplayID=org.gnome.Rhythmbox3"}));
    EXPECT_THAT(log.lines(),
                Contains("youtube pause browser=Chromium status=0 output=tabs=0 pausedVideos=0 errors=0"));
    EXPECT_FALSE(sinkMuted());
}

TEST_F(MprisYouTubePauseControllerTest, AVideoBehindALaterMusicPlayerIsPausedWhileTheMusicPlays) {
    // Two browsers: the one with the video and one playing another site, which is left alone.
    startPlayer("chromium.instance11", {"--desktop-entry", "chromium", "--url", videoURL});
    startPlayer("firefox.instance_1_12", {"--desktop-entry", "firefox-esr", "--url", otherURL});
    // Starting the music last makes the guard skip the quick pause for both browsers. The video is
    // then paused by the step that goes through each browser's own players, which logs tabs=1
    // pausedVideos=1 for Chromium.
    startPlayer("rhythmbox", {"--desktop-entry", "org.gnome.Rhythmbox3"});

    EXPECT_EQ(prepare(), std::nullopt);

    EXPECT_THAT(commandsOf("rhythmbox"), IsEmpty());
    EXPECT_EQ(commandsOf("chromium.instance11"), std::vector<std::string>{"Pause"});
    EXPECT_THAT(commandsOf("firefox.instance_1_12"), IsEmpty());
    EXPECT_EQ(linesWith("media-remote-pause skipped reason=fast-preflight"), 2u); // one per browser
    EXPECT_THAT(log.lines(),
                Contains("youtube pause browser=Chromium status=0 output=tabs=1 pausedVideos=1 errors=0"));
    EXPECT_THAT(log.lines(),
                Contains("youtube pause browser=Firefox status=0 output=tabs=0 pausedVideos=0 errors=0"));
    EXPECT_FALSE(sinkMuted());
}

TEST_F(MprisYouTubePauseControllerTest, ABrowserPlayerWithoutAnAddressCountsAsAVideo) {
    startPlayer("rhythmbox", {"--desktop-entry", "org.gnome.Rhythmbox3", "--status", "Paused"});
    // No "--url": with no address to rule the player out, it counts as a video (tabs=1), unlike
    // the Firefox at otherURL in the test before (tabs=0).
    startPlayer("firefox.instance_1_12", {"--desktop-entry", "firefox", "--status", "Playing"});
    startPlayer("rhythmbox2", {"--desktop-entry", "org.gnome.Rhythmbox3", "--status", "Playing"});

    EXPECT_EQ(prepare(), std::nullopt);

    EXPECT_EQ(commandsOf("firefox.instance_1_12"), std::vector<std::string>{"Pause"});
    EXPECT_THAT(log.lines(),
                Contains("youtube pause browser=Firefox status=0 output=tabs=1 pausedVideos=1 errors=0"));
    EXPECT_THAT(commandsOf("rhythmbox2"), IsEmpty());
}

TEST_F(MprisYouTubePauseControllerTest, ABrowserThatFailsToPauseLeadsToOneMuteUndoneAtTheFinish) {
    startPlayer("chromium.instance5", {"--desktop-entry", "chromium", "--url", videoURL, "--pause-fails"});

    const std::optional<SystemAudioSnapshot> snapshot = prepare();

    ASSERT_EQ(snapshot, SystemAudioSnapshot{false});
    EXPECT_TRUE(sinkMuted());
    // The note is on disk while the mute is in force, so that a later launch can undo it if this
    // process ends first.
    EXPECT_EQ(pendingMute(), true);
    // One video found, none paused, one error. The fallback pause is then tried and fails too, and
    // only after that is the output muted.
    EXPECT_THAT(log.lines(),
                Contains("youtube pause browser=Chromium status=0 output=tabs=1 pausedVideos=0 errors=1"));
    EXPECT_TRUE(log.find(
        {"media-remote-pause reason=apple-script-fallback browser=Chromium sent=false confirmed=false"}));
    EXPECT_THAT(log.lines(), Contains("youtube pause fallback=system-output-muted browser=Chromium "
                                      "reason=media-remote-pause-unavailable"));
    EXPECT_THAT(log.lines(),
                Contains("youtube pause system-output-muted=true previousMuted=false status=0 output="));

    // The snapshot says the output was audible before, so this unmutes it and clears the note.
    controller->restoreSystemAudioIfNeeded(snapshot);

    EXPECT_FALSE(sinkMuted());
    EXPECT_EQ(pendingMute(), std::nullopt);
    EXPECT_THAT(log.lines(), Contains("youtube pause restore system-output-muted=false status=0 output="));
}

TEST_F(MprisYouTubePauseControllerTest, TwoBrowsersThatNeedTheFallbackMuteOnce) {
    startPlayer("chromium.instance5", {"--desktop-entry", "chromium", "--url", videoURL, "--pause-fails"});
    startPlayer("firefox.instance_3_1", {"--desktop-entry", "firefox", "--pause-fails"});

    const std::optional<SystemAudioSnapshot> snapshot = prepare();

    // Still false with two failing browsers: a second mute would have found the output already
    // muted and recorded true, and the restore would then leave it silent.
    EXPECT_EQ(snapshot, SystemAudioSnapshot{false});
    EXPECT_EQ(linesWith("system-output-muted=true"), 1u);
    EXPECT_EQ(linesWith("fallback=system-output-muted"), 1u);
    EXPECT_THAT(log.lines(),
                Contains("youtube pause browser=Firefox status=0 output=tabs=1 pausedVideos=0 errors=1"));
    // Both lines belong to one attempt, so an attempt for the second browser would raise the
    // count.
    EXPECT_EQ(linesWith("reason=apple-script-fallback"), 2u); // tried for the first browser only
    controller->restoreSystemAudioIfNeeded(snapshot);
    EXPECT_FALSE(sinkMuted());
}

TEST_F(MprisYouTubePauseControllerTest, AnOutputTheUserHadMutedStaysMuted) {
    setSinkMuted(true);
    startPlayer("chromium.instance5", {"--desktop-entry", "chromium", "--url", videoURL, "--pause-fails"});

    const std::optional<SystemAudioSnapshot> snapshot = prepare();

    EXPECT_EQ(snapshot, SystemAudioSnapshot{true});
    // No note is written, since the controller changed nothing and a launch must not undo the
    // user's own mute.
    EXPECT_EQ(pendingMute(), std::nullopt);
    EXPECT_THAT(log.lines(),
                Contains("youtube pause system-output-muted=true previousMuted=true status=0 output="));
    controller->restoreSystemAudioIfNeeded(snapshot);
    EXPECT_TRUE(sinkMuted());
    // Shutting down is the other way a mute gets undone, so it too must leave the user's mute
    // alone.
    controller->shutDown();
    EXPECT_TRUE(sinkMuted());
}

TEST_F(MprisYouTubePauseControllerTest, APlayerThatNeverAnswersCostsItsTimeLimitOnce) {
    startPlayer("firefox.instance_9_9", {"--desktop-entry", "firefox", "--never-answers"});
    startPlayer("chromium.instance4242", {"--desktop-entry", "chromium", "--url", videoURL});

    const auto start = std::chrono::steady_clock::now();
    // The silent browser causes no mute here, unlike in the next test, where it is the only
    // player.
    EXPECT_EQ(prepare(), std::nullopt);
    const auto spent = std::chrono::steady_clock::now() - start;

    // The bus's own limit for an unanswered call is 25 s; ours is 0.35 s per question, and the
    // silent player is asked once.
    EXPECT_LT(spent, 5s);
    EXPECT_EQ(commandsOf("chromium.instance4242"), std::vector<std::string>{"Pause"});
}

TEST_F(MprisYouTubePauseControllerTest, ABrowserThatNeverAnswersCountsAsAnErrorAndTheOutputIsMuted) {
    // No desktop entry is given and the player answers nothing, so the name Firefox in the log can
    // only come from its bus name.
    startPlayer("firefox.instance_9_9", {"--never-answers"});

    const auto start = std::chrono::steady_clock::now();
    const std::optional<SystemAudioSnapshot> snapshot = prepare();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    EXPECT_EQ(snapshot, SystemAudioSnapshot{false});
    EXPECT_THAT(log.lines(),
                Contains("youtube pause browser=Firefox status=0 output=tabs=1 pausedVideos=0 errors=1"));
    controller->restoreSystemAudioIfNeeded(snapshot);
    EXPECT_FALSE(sinkMuted());
}

TEST_F(MprisYouTubePauseControllerTest, AMuteLeftByAnEarlierRunIsUndoneAtLaunch) {
    setSinkMuted(true);
    // Together with the muted sink this is the state a run leaves when it ends between its mute
    // and its restore.
    settings->setBool("YouTubePauseController.pendingMute", true);

    controller->restorePendingMuteOnLaunchIfNeeded();

    EXPECT_FALSE(sinkMuted());
    EXPECT_EQ(pendingMute(), std::nullopt);
    EXPECT_THAT(log.lines(),
                Contains("youtube pause launch-restore system-output-muted=false status=0 output="));

    // Without the note, a muted output is the user's own.
    setSinkMuted(true);
    controller->restorePendingMuteOnLaunchIfNeeded();
    EXPECT_TRUE(sinkMuted());
}

TEST_F(MprisYouTubePauseControllerTest, ShuttingDownUndoesAMuteWhoseSnapshotNeverArrivedAndMutesNoMore) {
    startPlayer("chromium.instance5", {"--desktop-entry", "chromium", "--url", videoURL, "--pause-fails"});
    ASSERT_EQ(prepare(), SystemAudioSnapshot{false});
    ASSERT_TRUE(sinkMuted());

    // The snapshot from prepare() is never handed back, so the controller has to undo the mute
    // from what it remembers itself.
    controller->shutDown();

    EXPECT_FALSE(sinkMuted());
    EXPECT_EQ(pendingMute(), std::nullopt);
    // The player still refuses to pause, so this call reaches the fallback again; after the
    // shutdown it is turned down and logged instead of muting.
    EXPECT_EQ(prepare(), std::nullopt);
    EXPECT_FALSE(sinkMuted());
    EXPECT_THAT(log.lines(), Contains("youtube pause system-output-muted=false reason=shutting-down"));
}

TEST_F(MprisYouTubePauseControllerTest, AnUnmuteNoServerHeardStaysOwedUntilOneDoes) {
    startPlayer("chromium.instance5", {"--desktop-entry", "chromium", "--url", videoURL, "--pause-fails"});
    const std::optional<SystemAudioSnapshot> snapshot = prepare();
    ASSERT_EQ(snapshot, SystemAudioSnapshot{false});
    // Killed while the mute is in force, so the restore below fails with status=-1 and has to keep
    // the note.
    server.kill();

    controller->restoreSystemAudioIfNeeded(snapshot);

    EXPECT_EQ(pendingMute(), true);
    EXPECT_TRUE(log.find({"youtube pause restore system-output-muted=false status=-1 output="}));
    // The next launch finds a server again.
    PrivatePulseServer next(PrivatePulseServer::Devices::nullSink);
    environment.set("PULSE_SERVER", next.address());
    // The new server has a sink of its own, muted here to stand for an output still silent from
    // the earlier run.
    test::setOutputMuted(true, next.address());
    // A second controller with the same settings plays the next launch: it knows of the mute only
    // through the note. The checks use next.address() because sinkMuted() asks the killed server.
    MprisYouTubePauseController(players, std::make_shared<PulseOutputMute>(), settings)
        .restorePendingMuteOnLaunchIfNeeded();
    EXPECT_FALSE(test::outputMuted(next.address()));
    EXPECT_EQ(pendingMute(), std::nullopt);
}

TEST_F(MprisYouTubePauseControllerTest, WithoutASoundServerNothingIsMutedAndNothingIsOwed) {
    startPlayer("chromium.instance5", {"--desktop-entry", "chromium", "--url", videoURL, "--pause-fails"});
    // Killed before prepare(), unlike in the test above: the mute itself fails, so there is
    // neither a snapshot nor a note.
    server.kill();

    EXPECT_EQ(prepare(), std::nullopt);

    EXPECT_EQ(pendingMute(), std::nullopt);
    EXPECT_TRUE(log.find({"youtube pause system-output-muted=false previousMuted=false status=-1 output="}));
}

} // namespace
} // namespace sorvane
