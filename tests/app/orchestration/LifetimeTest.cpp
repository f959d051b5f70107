// Work that outlives a call holds the delegate weakly and does nothing once it is gone.
#include "AppDelegateFixture.h"

namespace sorvane::testing {
namespace {

// Destroys the delegate in the middle of each kind of pending work and then runs the fake loop on,
// to show that callbacks still held by the loop or the fakes no longer act. The environment
// outlives the delegate, so events and counters can be compared before and after. Media control is
// the exception: a mute must be undone even when the delegate is gone, whether its result is on
// the way, stored, or already queued for restoring.
class Lifetime : public AppDelegateFixture {
protected:
    void SetUp() override {
        launch();
        env.recorder->setLevel(0.6);
        runUntil(1.0);
    }
    /// Destroys the delegate and returns the number of events so far.
    std::size_t destroyApp() {
        // This must drop the last strong reference, or the delegate would live on. The events are
        // counted after the reset, so anything the destructor itself reports belongs to the
        // earlier part.
        app.reset();
        return env.events->size();
    }
};

TEST_F(Lifetime, AHeldTapDoesNothingOnceTheDelegateIsGone) {
    press("f19-hotkey");
    const std::size_t before = destroyApp();
    runUntil(5.0);
    EXPECT_EQ(env.events->size(), before);
    // A tap on this key does not start recording at once; it is held back first, and the delegate
    // dies within that time.
    EXPECT_EQ(env.recorder->startCount(), 0);
}

TEST_F(Lifetime, MeteringStopsOnceTheDelegateIsGone) {
    chooseMenuToggle();
    runUntil(1.5);
    const std::size_t updates = env.overlay->levelUpdates();
    destroyApp();
    runUntil(5.0);
    EXPECT_EQ(env.overlay->levelUpdates(), updates);
    EXPECT_EQ(env.loop->pendingTaskCount(), 0u); // the timer was cancelled too
}

TEST_F(Lifetime, AProcessingTaskDoesNothingOnceTheDelegateIsGone) {
    chooseMenuToggle();
    runUntil(2.0);
    chooseMenuToggle(); // processing; the transcription is due back at 2.5
    EXPECT_EQ(env.transcription->requestCount(), 1);
    const std::size_t before = destroyApp();
    runUntil(10.0);
    EXPECT_EQ(env.events->size(), before);
    EXPECT_TRUE(env.delivery->pastes().empty());
}

TEST_F(Lifetime, AKeyLookupStillRunningDoesNothingOnceTheDelegateIsGone) {
    // The first recording stops at 2.0, so its lookup would end at 5.0. The second stops at 4.0
    // and has to queue. Destroying the delegate at 4.0 must therefore silence both the running
    // lookup and the waiting run, which never gets a lookup of its own.
    env.keyLookupSeconds = 3.0;
    chooseMenuToggle();
    runUntil(2.0);
    chooseMenuToggle();
    runUntil(3.0);
    chooseMenuToggle();
    runUntil(4.0);
    chooseMenuToggle(); // waits behind the first lookup
    const std::size_t before = destroyApp();
    runUntil(10.0);
    EXPECT_EQ(env.events->size(), before);
    EXPECT_EQ(env.keyLookups, 1);
    EXPECT_EQ(env.transcription->requestCount(), 0);
}

TEST_F(Lifetime, APausedProcessingDoesNotRestartOnceTheDelegateIsGone) {
    press("fn-long-press"); // conversation mode, recording
    runUntil(2.0);
    press("enter-stop");
    // The text was pasted at 2.68 and the restart would be due at 3.78, so at 3.0 the delegate
    // dies with the restart still ahead.
    runUntil(3.0); // in the pasted look
    const std::size_t before = destroyApp();
    runUntil(10.0);
    EXPECT_EQ(env.events->size(), before);
    EXPECT_EQ(env.recorder->startCount(), 1);
}

TEST_F(Lifetime, AMediaResultIsUndoneWhenTheDelegateIsGone) {
    env.settings->setBool("recording-media-control-enabled", true);
    env.media->setResult(fakes::FakeYouTubePauseController::Result::muted, 2.0);
    chooseMenuToggle();
    const std::size_t before = destroyApp();
    // The output is muted already, but the result that tells of it comes only at 3.0. With the
    // delegate gone, the arrival of that result has to undo the mute.
    EXPECT_TRUE(env.media->outputMuted());
    runUntil(5.0);
    EXPECT_FALSE(env.media->outputMuted());
    EXPECT_FALSE(env.media->pendingMute());
    EXPECT_THAT(eventsSince(before), ::testing::ElementsAre("unmute"));
}

TEST_F(Lifetime, AStoredSnapshotIsUndoneWhenTheDelegateGoesWithoutItsExitHandling) {
    env.settings->setBool("recording-media-control-enabled", true);
    env.media->setResult(fakes::FakeYouTubePauseController::Result::muted, 0.2);
    chooseMenuToggle();
    runUntil(2.0);
    ASSERT_TRUE(app->youTubeAudioSnapshot().has_value());
    destroyApp();
    // The loop is not run in between, so destroying the delegate undoes a stored snapshot by
    // itself.
    EXPECT_FALSE(env.media->outputMuted());
}

TEST_F(Lifetime, TheRestoreQueuedByAFinishRunsEvenWhenTheDelegateIsGone) {
    env.settings->setBool("recording-media-control-enabled", true);
    env.media->setResult(fakes::FakeYouTubePauseController::Result::muted, 0.2);
    chooseMenuToggle();
    runUntil(2.0);
    app->toggleRecording("menu"); // the restore is queued behind this call
    destroyApp();
    // Destroying the delegate does not undo this mute, because the finish has already handed the
    // restore to the queued task.
    EXPECT_TRUE(env.media->outputMuted());
    env.loop->runDue();
    EXPECT_FALSE(env.media->outputMuted());
}

TEST_F(Lifetime, MenuHotkeyAndCommandLineCallbacksDoNothingOnceTheDelegateIsGone) {
    // This is a copy, so the callbacks can still be called after the delegate is gone, whatever
    // becomes of the menu.
    const StatusMenuActions actions = env.statusMenu->actions();
    const std::size_t before = destroyApp();
    actions.toggleAction();
    actions.setGroqAPIKey();
    actions.showGroqAPIKeyStatus();
    actions.showDiagnostics();
    env.hotkeys->press("carbon-hotkey");
    env.singleInstance->sendToggle("menu");
    runUntil(5.0);
    EXPECT_EQ(env.events->size(), before);
    EXPECT_EQ(env.recorder->startCount(), 0);
    EXPECT_EQ(env.dialogs->calls.size(), 1u); // only the onboarding at launch
}

} // namespace
} // namespace sorvane::testing
