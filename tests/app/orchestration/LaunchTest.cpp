// The launch sequence, the status menu's actions and the exit.
#include "AppDelegateFixture.h"
#include "app/Paths.h"
#include "core/keys/GroqAPIKeySetup.h"

namespace sorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Launch = AppDelegateFixture;

// The match is exact: an extra event, a missing one or a changed order fails it. Log lines carry
// the "log " prefix and stand in one sequence with effects such as the status icon.
TEST_F(Launch, WiresEverythingInOrder) {
    launch();
    EXPECT_THAT(env.events->texts(),
                ElementsAre("log app launched", "status 🎙", "log accessibility already trusted"));
    EXPECT_EQ(env.media->launchRestoreCalls(), 1);
    ASSERT_TRUE(env.hotkeys);
    EXPECT_THAT(env.hotkeys->registrations(),
                ElementsAre("Command+Shift+Space", "F19", "conversation", "Fn"));
    EXPECT_EQ(env.microphone->requestCount, 1);
    EXPECT_THAT(env.dialogs->calls, ElementsAre("onboarding"));
    EXPECT_EQ(env.accessibility->requestCount, 0);
    // No state at all, as opposed to the failed look that a launch problem brings up.
    EXPECT_EQ(env.overlay->state(), std::nullopt);
    EXPECT_FALSE(env.loop->quitRequested());
}

// A speech server that takes no key (transcription-key=none): no key onboarding at launch, and a
// dictation goes through without a key lookup or a dialog, even with no key stored at all.
TEST_F(Launch, AServerThatTakesNoKeyAsksForNoKey) {
    // Each pass builds its own environment, because the fixture's delegate was already created
    // from env and could not take the changed setting.
    for (const bool keyStored : {false, true}) {
        SCOPED_TRACE(keyStored ? "a key stored" : "no key stored");
        fakes::FakeEnvironment e;
        fakes::DebugLogCapture logCapture(e.events);
        if (!keyStored) {
            e.apiKey.reset();
        }
        AppEnvironment environment = e.appEnvironment();
        // Replaced before the environment is moved into the delegate.
        environment.transcriptionTakesAPIKey = [] { return false; };
        auto delegate = AppDelegate::create(std::move(environment));
        delegate->applicationDidFinishLaunching();
        e.recorder->setLevel(0.6);
        // Thirty virtual seconds give a delayed onboarding time to appear before its absence is
        // checked.
        e.loop->runUntil(30.0);
        EXPECT_THAT(e.dialogs->calls, IsEmpty());
        EXPECT_TRUE(
            e.events->contains("log api key onboarding skipped: the transcription server takes no key"));

        // A two-second dictation, from 30 to 32; the time up to 60 lets transcription and delivery
        // finish.
        delegate->toggleRecording("menu");
        e.loop->runUntil(32.0);
        delegate->toggleRecording("menu");
        e.loop->runUntil(60.0);
        // Zero in both passes: a stored key is not even read when the server takes none.
        EXPECT_EQ(e.keyLookups, 0);
        EXPECT_THAT(e.dialogs->calls, IsEmpty());
        EXPECT_EQ(e.delivery->pastes().size(), 1u);
    }
}

TEST_F(Launch, ASecondInstanceLogsAndTerminatesWithoutCreatingAnything) {
    // Set after the delegate was created and still effective, so the check belongs to
    // applicationDidFinishLaunching() and not to construction.
    env.singleInstance->anotherInstanceRunning = true;
    launch();
    EXPECT_THAT(env.events->texts(), ElementsAre("log duplicate instance detected — terminating"));
    EXPECT_TRUE(env.loop->quitRequested());
    EXPECT_FALSE(env.statusMenu);
    EXPECT_FALSE(env.hotkeys);
    EXPECT_EQ(env.media->launchRestoreCalls(), 0);
    EXPECT_EQ(env.microphone->requestCount, 0);
    EXPECT_THAT(env.dialogs->calls, IsEmpty());
}

TEST_F(Launch, AMuteLeftByAnEarlierRunIsUndone) {
    env.media->setOutputState(true, true);
    launch();
    EXPECT_FALSE(env.media->outputMuted());
    // The unmute comes before the status icon, so sound is back before the rest of the launch goes
    // on.
    EXPECT_THAT(env.events->texts(), ElementsAre("log app launched", "unmute", "status 🎙",
                                                 "log accessibility already trusted"));
}

// Each problem is arranged alone in a fresh environment, so each must bring up the failed look by
// itself.
TEST_F(Launch, ProblemsAtLaunchShowTheFailedLookUntilTheFirstRecording) {
    struct Case {
        const char* name;
        std::function<void(fakes::FakeEnvironment&)> arrange;
    };
    const std::vector<Case> cases = {
        {"Fn key not watchable", [](auto& e) { e.fnKeyAvailable = false; }},
        {"input not trusted", [](auto& e) { e.accessibility->trusted = false; }},
        {"microphone refused", [](auto& e) { e.microphone->granted = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeEnvironment e;
        fakes::DebugLogCapture logCapture(e.events);
        c.arrange(e);
        auto delegate = AppDelegate::create(e.appEnvironment());
        delegate->applicationDidFinishLaunching();
        // The failed look must still be there after 30 seconds; it does not time out.
        e.loop->runUntil(30.0);
        EXPECT_EQ(e.overlay->state(), State::failed);
        // Hotkeys are created in spite of the problem, so the program stays usable.
        EXPECT_TRUE(e.hotkeys);
        delegate->toggleRecording("menu");
        // Read without running the loop: toggleRecording() replaces the failed look before it
        // returns.
        EXPECT_EQ(e.overlay->state(), State::recording);
    }
}

TEST_F(Launch, WithoutTrustThePermissionIsRequestedOncePerLaunch) {
    env.accessibility->trusted = false;
    launch();
    EXPECT_TRUE(logged("accessibility not trusted; requesting prompt"));
    EXPECT_EQ(env.accessibility->requestCount, 1);
    // Time passes so that a repeated request would show up in the count.
    runUntil(10.0);
    EXPECT_EQ(env.accessibility->requestCount, 1);
}

TEST_F(Launch, WhileTheDesktopIsStillToAnswerNothingLooksFailed) {
    env.accessibility->trusted = false;
    // Pending wins over not trusted: with both set, the launch logs the wait, requests nothing and
    // leaves the overlay without a state.
    env.accessibility->pending = true;
    launch();
    runUntil(30.0);
    EXPECT_TRUE(logged("accessibility pending: waiting for the desktop's answer"));
    EXPECT_FALSE(logged("accessibility not trusted; requesting prompt"));
    EXPECT_EQ(env.accessibility->requestCount, 0) << "the open request is not asked again";
    EXPECT_EQ(env.overlay->state(), std::nullopt);
}

TEST_F(Launch, ARefusedMicrophoneAnswerReachesTheOverlayOnlyThroughTheMainLoop) {
    env.microphone->granted = false;
    env.microphone->deferAnswer = true;
    launch();
    EXPECT_EQ(env.overlay->state(), std::nullopt);
    env.microphone->answerPending(); // as if from another thread
    // Still no state right after the answer, since the answer is only queued. Touching the overlay
    // directly would do so from the answering thread.
    EXPECT_EQ(env.overlay->state(), std::nullopt);
    env.loop->runDue();
    EXPECT_EQ(env.overlay->state(), State::failed);
}

TEST_F(Launch, TheStatusMenuActionsReachTheirTargets) {
    launch();
    const StatusMenuActions& actions = env.statusMenu->actions();
    actions.openAccessibilitySettings();
    actions.openGroqAPIKeyPage();
    actions.openSetupGuide();
    // The guide's address is expected twice because openAccessibilitySettings() opens it too.
    EXPECT_THAT(
        env.workspace->openedURLs,
        ElementsAre(Paths::setupGuideURL(), std::string(GroqAPIKeySetup::apiKeyURL), Paths::setupGuideURL()));
    actions.setGroqAPIKey();
    actions.showGroqAPIKeyStatus();
    actions.showDiagnostics();
    // The first entry comes from the launch, the other three from the menu actions in call order.
    EXPECT_THAT(env.dialogs->calls,
                ElementsAre("onboarding", "setup markDismissedOnSave=false", "status", "diagnostics"));

    // Called without the fixture's chooseMenuToggle(), which would also run the loop, so the
    // recording must have started when the action returns.
    actions.toggleAction(); // directly, without a hop
    EXPECT_TRUE(app->isRecording());
}

TEST_F(Launch, TheMediaEntryStoresTheSettingAndLogsIt) {
    launch();
    EXPECT_FALSE(env.statusMenu->actions().getMediaControlEnabled()); // never set: off
    EXPECT_FALSE(app->isMediaControlEnabled());
    env.statusMenu->chooseMediaControlEntry();
    EXPECT_EQ(env.settings->boolValue("recording-media-control-enabled"), true);
    EXPECT_TRUE(app->isMediaControlEnabled());
    // The entry toggles: the first choice stores true, the second stores false, and each writes
    // its own log line.
    env.statusMenu->chooseMediaControlEntry();
    EXPECT_EQ(env.settings->boolValue("recording-media-control-enabled"), false);
    EXPECT_THAT(logLines("media control"),
                ElementsAre("media control enabled=true", "media control enabled=false"));

    // A stored value of the wrong type reads as off, the same as a setting never stored.
    env.settings->setString("recording-media-control-enabled", "yes"); // not a boolean
    EXPECT_FALSE(app->isMediaControlEnabled());
}

TEST_F(Launch, ExitUndoesAMuteOfTheRunningRecordingAndNothingElse) {
    // Both the setting and the muted result are needed for the recording to leave a mute that the
    // exit has to undo.
    env.settings->setBool("recording-media-control-enabled", true);
    env.media->setResult(fakes::FakeYouTubePauseController::Result::muted, 0.3);
    launch();
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    ASSERT_TRUE(app->youTubeAudioSnapshot().has_value());
    // Taken after the recording has started, so the comparison below sees only what the exit
    // itself adds.
    const std::size_t before = env.events->size();
    app->applicationWillTerminate();
    EXPECT_THAT(eventsSince(before), ElementsAre("unmute"));
    EXPECT_FALSE(app->youTubeAudioSnapshot().has_value());
    EXPECT_FALSE(app->recordingSessionID().has_value());
    EXPECT_TRUE(app->isRecording()); // a recording in progress is not finished

    const std::size_t after = env.events->size();
    // The first call cleared the snapshot, so a repeated exit neither unmutes again nor logs
    // anything.
    app->applicationWillTerminate(); // nothing left to restore: nothing happens
    EXPECT_EQ(env.events->size(), after);
}

} // namespace
} // namespace sorvane::testing
