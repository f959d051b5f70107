// Starting a recording: focus capture, the session, metering and the media preparation.
#include "AppDelegateFixture.h"

namespace sorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests begin with a launched application and virtual time at 1.0, so a recording started
// straight away begins at 1.0 and later times count from there. One menu toggle starts a recording
// and the next finishes it. What follows is read from the delegate's state, the fakes and the
// ordered event list, whose entries include the log lines.
class RecordingStart : public AppDelegateFixture {
protected:
    void SetUp() override {
        launch();
        runUntil(1.0);
    }
};

TEST_F(RecordingStart, RemembersTheFrontmostApplicationAndItsFocusedElement) {
    // Saving the application and saving its element are checked separately, because a failed
    // element query must not lose the application.
    struct Case {
        const char* name;
        std::function<void(fakes::FakeApplicationFocus&)> desktop;
        // The expected log line without the "log " prefix that the event list puts before it.
        const char* line;
        bool appSaved;
        bool elementSaved;
    };
    // The log name and the saved application are independent: an application without a name logs
    // focusApp=nil yet is still saved. This program itself counts as nothing in front, so neither
    // value is kept.
    const std::vector<Case> cases = {
        {"another application", [](auto& f) { f.setFrontmost("org.gnome.TextEditor", "Text Editor"); },
         "startRecording focusApp=Text Editor hasElement=true", true, true},
        {"its focus query fails",
         [](auto& f) {
             f.setFrontmost("org.gnome.TextEditor", "Text Editor");
             f.setElementQuerySucceeds(false);
         },
         "startRecording focusApp=Text Editor hasElement=false", true, false},
        {"an application without a name", [](auto& f) { f.setFrontmost("xterm", std::nullopt); },
         "startRecording focusApp=nil hasElement=true", true, true},
        {"this program itself", [](auto& f) { f.setFrontmost("self", "Sorvane"); },
         "startRecording focusApp=nil hasElement=false", false, false},
        {"nothing in front", [](auto& f) { f.setNoFrontmost(); },
         "startRecording focusApp=nil hasElement=false", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own environment and delegate. On a shared delegate the second case's
        // toggle would finish the first recording instead of starting one.
        fakes::FakeEnvironment e;
        fakes::DebugLogCapture logCapture(e.events);
        auto delegate = AppDelegate::create(e.appEnvironment());
        delegate->applicationDidFinishLaunching();
        // The desktop is arranged after the launch, so the case passes only if focus is captured
        // when the recording starts.
        c.desktop(*e.focus);
        delegate->toggleRecording("menu");
        EXPECT_TRUE(e.events->contains(std::string("log ") + c.line));
        EXPECT_EQ(delegate->savedFocusApp().has_value(), c.appSaved);
        EXPECT_EQ(delegate->savedFocusElement().has_value(), c.elementSaved);
    }
}

TEST_F(RecordingStart, ASuccessfulStartOpensASessionAndMetersTheLevel) {
    env.recorder->setLevel(0.3);
    // Marks the end of the launch events, so that the exact list below covers only what the toggle
    // adds.
    const std::size_t before = env.events->size();
    chooseMenuToggle();
    EXPECT_TRUE(app->isRecording());
    EXPECT_FALSE(app->isStartingRecording());
    ASSERT_TRUE(app->recordingSessionID().has_value());
    EXPECT_EQ(app->recordingSessionID()->uuidString(), "00000000-0000-4000-8000-000000000001");
    // ElementsAre fixes both order and completeness, so one extra event fails the test. The
    // overlay shows recording before the recorder's result is logged, and the enter hotkey comes
    // on ahead of the ok line. The session and the file name carry separate identifiers: 8000
    // against 9000 in the fourth group.
    EXPECT_THAT(
        eventsSince(before),
        ElementsAre("log toggle source=menu isRecording=false isStarting=false convMode=false",
                    "log startRecording focusApp=nil hasElement=false",
                    "log startRecording requested source=menu session=00000000-0000-4000-8000-000000000001",
                    "overlay recording", "enter-hotkey on",
                    "log startRecording ok elapsed=0.000s "
                    "url=/tmp/Sorvane-00000000-0000-4000-9000-000000000001.m4a",
                    "log youtube pause skipped media-control-disabled"));
    EXPECT_EQ(env.executor->jobCount(), 0u); // no background work when media control is off

    runUntil(2.0); // 24 ticks
    // The level is compared with a small tolerance, as it need not come through the metering as
    // exactly 0.3.
    EXPECT_NEAR(env.overlay->level(), 0.3, 1e-5);
    EXPECT_NEAR(app->maxRecordingLevel(), 0.3, 1e-5);
    EXPECT_GE(env.overlay->levelUpdates(), 24u);
}

TEST_F(RecordingStart, TheLoudestLevelIsKeptAndResetOnlyOnceTheNextRecorderHasStarted) {
    env.recorder->setLevel(0.7);
    chooseMenuToggle();
    // The level is 0.7 from 1.0 to 1.5 and 0.2 from 1.5 to 2.0. The maximum must stay at 0.7,
    // which tells it apart from the latest level.
    runUntil(1.5);
    env.recorder->setLevel(0.2);
    runUntil(2.0);
    EXPECT_NEAR(app->maxRecordingLevel(), 0.7, 1e-5);
    chooseMenuToggle();
    EXPECT_TRUE(logged(
        "recordingLevel max=0.700 quickHide=false cancelTranscription=false pasteMode=pasteThenEnter"));

    runUntil(5.0);
    // The failure is armed for one start only: the toggle at 5.0 fails and the one at 6.0
    // succeeds. This separates a reset on request from a reset after the recorder has started.
    env.recorder->failNextStart("busy");
    chooseMenuToggle();
    EXPECT_NEAR(app->maxRecordingLevel(), 0.7, 1e-5); // the failed start did not reset it
    runUntil(6.0);
    chooseMenuToggle();
    EXPECT_DOUBLE_EQ(app->maxRecordingLevel(), 0.0); // at 0.2 the first tick has not come yet
    runUntil(6.2);
    EXPECT_NEAR(app->maxRecordingLevel(), 0.2, 1e-5);
}

TEST_F(RecordingStart, MeteringStopsWithTheRecording) {
    chooseMenuToggle();
    runUntil(2.0);
    EXPECT_TRUE(app->isMetering());
    chooseMenuToggle();
    EXPECT_FALSE(app->isMetering());
    EXPECT_DOUBLE_EQ(env.overlay->level(), 0.0);
    // With the count taken after the stop, a whole further second must add no update. A tick left
    // running would raise it even if the level stayed at zero.
    const std::size_t updates = env.overlay->levelUpdates();
    runUntil(3.0);
    EXPECT_EQ(env.overlay->levelUpdates(), updates);
}

TEST_F(RecordingStart, ARecorderFailureFallsBackToIdleAndShowsTheFailedLook) {
    // Media control is switched on so that the zero job count below is due to the failed start and
    // not to the setting.
    env.settings->setBool("recording-media-control-enabled", true);
    env.recorder->failNextStart("no sound server");
    const std::size_t before = env.events->size();
    chooseMenuToggle();
    EXPECT_FALSE(app->isRecording());
    EXPECT_FALSE(app->isStartingRecording());
    EXPECT_FALSE(app->recordingSessionID().has_value());
    EXPECT_FALSE(app->isMetering());
    EXPECT_EQ(env.executor->jobCount(), 0u); // no media preparation
    // The session is named in the request line although it is cleared again by the time the toggle
    // returns. No "enter-hotkey on" appears, because the start failed before that step.
    EXPECT_THAT(
        eventsSince(before),
        ElementsAre("log toggle source=menu isRecording=false isStarting=false convMode=false",
                    "log startRecording focusApp=nil hasElement=false",
                    "log startRecording requested source=menu session=00000000-0000-4000-8000-000000000001",
                    "overlay recording", "log startRecording failed elapsed=0.000s error=no sound server",
                    "overlay failed"));
    EXPECT_FALSE(env.hotkeys->enterStopRegistered());

    // The next toggle simply tries again.
    runUntil(2.0);
    chooseMenuToggle();
    EXPECT_TRUE(app->isRecording());
}

TEST_F(RecordingStart, TheElapsedTimeOfAStartCountsTheTimeTheRecorderTook) {
    // The hook runs inside the recorder's start and moves virtual time on by 0.1234 s, which the
    // log rounds to 0.123s. Without it the elapsed time would read 0.000s.
    env.recorder->onStart = [this] { env.loop->blockMainThread(0.1234); };
    chooseMenuToggle();
    EXPECT_TRUE(
        logged("startRecording ok elapsed=0.123s url=/tmp/Sorvane-00000000-0000-4000-9000-000000000001.m4a"));
}

class MediaPreparation : public RecordingStart {
protected:
    void SetUp() override {
        // The setting is stored before the base SetUp launches the application, so it is already
        // on at launch and at the first start.
        env.settings->setBool("recording-media-control-enabled", true);
        RecordingStart::SetUp();
    }
};

TEST_F(MediaPreparation, TheSnapshotIsStoredWhenItsSessionStillRecords) {
    env.media->setResult(fakes::FakeYouTubePauseController::Result::muted, 0.5);
    chooseMenuToggle();
    EXPECT_TRUE(logged("youtube pause prepare async begin session=00000000-0000-4000-8000-000000000001"));
    // The preparation runs in the background, so nothing is stored when the toggle returns. Its
    // result takes 0.5 s and arrives at 1.5.
    EXPECT_FALSE(app->youTubeAudioSnapshot().has_value());
    runUntil(1.5);
    ASSERT_TRUE(app->youTubeAudioSnapshot().has_value());
    // The snapshot records the state before the preparation muted the output, and that is what the
    // finish has to bring back.
    EXPECT_FALSE(app->youTubeAudioSnapshot()->wasMuted);
    EXPECT_TRUE(logged("youtube pause prepare async complete session=00000000-0000-4000-8000-000000000001 "
                       "snapshot=system-audio"));
    EXPECT_TRUE(env.media->outputMuted());

    // The finish takes the snapshot and restores it once the finish has returned.
    runUntil(3.0);
    // Calling the action directly leaves the restore queued. The checks can then see the snapshot
    // already taken while the output is still muted, until runDue() carries out the restore.
    env.statusMenu->actions().toggleAction();
    EXPECT_FALSE(app->youTubeAudioSnapshot().has_value());
    EXPECT_TRUE(env.media->outputMuted());
    env.loop->runDue();
    EXPECT_FALSE(env.media->outputMuted());
    EXPECT_FALSE(env.media->pendingMute());
}

TEST_F(MediaPreparation, AResultWithoutSnapshotIsLoggedAsNil) {
    env.media->setResult(fakes::FakeYouTubePauseController::Result::none, 0.25);
    chooseMenuToggle();
    runUntil(1.25);
    EXPECT_TRUE(logged("youtube pause prepare async complete session=00000000-0000-4000-8000-000000000001 "
                       "snapshot=nil"));
}

TEST_F(MediaPreparation, ALateResultIsRestoredAtOnceAndNeverStored) {
    // The start at 1.0 plus 2.0 s puts the result at 3.0, long after the finish at 1.3. Checking
    // at 2.99 and again at 3.0 pins the discard to the moment the result arrives.
    env.media->setResult(fakes::FakeYouTubePauseController::Result::muted, 2.0);
    chooseMenuToggle();
    runUntil(1.3);
    chooseMenuToggle(); // finished before the browsers answered
    runUntil(2.99);
    EXPECT_FALSE(
        logged("youtube pause prepare async discarded session=00000000-0000-4000-8000-000000000001"));
    runUntil(3.0);
    EXPECT_TRUE(logged("youtube pause prepare async discarded session=00000000-0000-4000-8000-000000000001"));
    EXPECT_FALSE(app->youTubeAudioSnapshot().has_value());
    EXPECT_FALSE(env.media->outputMuted());
    // The mute has to be undone by the discard itself, since the finish at 1.3 had no snapshot to
    // restore.
    EXPECT_DOUBLE_EQ(env.events->find("unmute")->time, 3.0);
}

TEST_F(MediaPreparation, AResultOfAnEarlierSessionIsDiscardedAndTheCurrentSessionsOwnIsKept) {
    env.media->setResult(fakes::FakeYouTubePauseController::Result::muted, 1.0);
    chooseMenuToggle(); // session 1 at 1.0, its result at 2.0
    runUntil(1.2);
    chooseMenuToggle();
    runUntil(1.4);
    env.media->setResult(fakes::FakeYouTubePauseController::Result::none, 1.0);
    chooseMenuToggle(); // session 2 at 1.4, its result at 2.4
    // At 2.0 a recording is running, but it is session 2. Asking only whether the application
    // records would wrongly accept session 1's result, so the session identifiers must be
    // compared.
    runUntil(2.0);
    EXPECT_TRUE(logged("youtube pause prepare async discarded session=00000000-0000-4000-8000-000000000001"));
    EXPECT_FALSE(env.media->outputMuted());
    runUntil(2.4);
    EXPECT_TRUE(logged("youtube pause prepare async complete session=00000000-0000-4000-8000-000000000002 "
                       "snapshot=nil"));
}

TEST_F(MediaPreparation, AnOutputTheUserHadMutedStaysMuted) {
    env.media->setOutputState(true, false);
    // An output that was muted beforehand gives a different result from one the preparation muted
    // itself, and the finish must not unmute it.
    env.media->setResult(fakes::FakeYouTubePauseController::Result::alreadyMuted, 0.2);
    chooseMenuToggle();
    runUntil(2.0);
    chooseMenuToggle();
    runUntil(3.0);
    EXPECT_TRUE(env.media->outputMuted());
    // The event list is checked too, as the final state alone would miss an unmute followed by
    // another mute.
    EXPECT_FALSE(env.events->contains("unmute"));
}

TEST_F(MediaPreparation, TheSettingIsReadAtEveryStart) {
    chooseMenuToggle();
    // The job count is cumulative: this one preparation is still included in the total of 3 below.
    EXPECT_EQ(env.executor->jobCount(), 1u);
    runUntil(2.0);
    chooseMenuToggle();
    env.statusMenu->chooseMediaControlEntry(); // off
    EXPECT_TRUE(logged("media control enabled=false"));
    runUntil(5.0);
    chooseMenuToggle();
    // The key lookup and the transcription of the first; no new preparation.
    EXPECT_EQ(env.executor->jobCount(), 3u);
    // Exactly one skip line shows that the first start still saw the setting on and only the
    // second saw it off.
    EXPECT_EQ(logLines("youtube pause skipped media-control-disabled").size(), 1u);
}

} // namespace
} // namespace sorvane::testing
