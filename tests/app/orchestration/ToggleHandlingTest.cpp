// Toggles: the tap hold, the conversation-mode windows and the decision table.
#include "AppDelegateFixture.h"

namespace sorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test begins with the app already launched on the virtual clock, so a test body holds only
// key presses and the times between them.
class ToggleHandling : public AppDelegateFixture {
protected:
    void SetUp() override { launch(); }
};

// A tap waits 0.45 s before it acts, because a long press may still follow and take its place.
// Pressed at 1.0, it acts at 1.45, and until then it leaves no toggle line in the log.
TEST_F(ToggleHandling, AFnTapIsHeldForTheHoldTimeAndThenStartsARecording) {
    runUntil(1.0);
    press("f19-hotkey");
    EXPECT_TRUE(app->hasHeldTap());
    EXPECT_FALSE(app->isRecording());
    EXPECT_THAT(logLines("toggle "), IsEmpty());

    // One millisecond before 1.0 + 0.45 nothing may have started; the next step lands exactly on
    // the due time, so the pair pins the hold from both sides.
    runUntil(1.449);
    EXPECT_FALSE(app->isRecording());
    runUntil(1.45);
    EXPECT_TRUE(app->isRecording());
    EXPECT_FALSE(app->hasHeldTap());
    EXPECT_DOUBLE_EQ(timeOfLog("toggle source=f19-hotkey"), 1.45);
    EXPECT_TRUE(logged("toggle source=f19-hotkey isRecording=false isStarting=false convMode=false"));
    EXPECT_TRUE(
        logged("startRecording requested source=f19-hotkey session=00000000-0000-4000-8000-000000000001"));
}

TEST_F(ToggleHandling, ASecondTapDuringTheHoldIsDroppedWithoutALogLine) {
    runUntil(1.0);
    press("direct-fn-eventtap");
    // Counted after the first press, so any event that the two later taps caused, log line or
    // effect, would change the number.
    const std::size_t before = env.events->size();
    runUntil(1.3);
    press("direct-fn-eventtap");
    press("f19-hotkey");
    EXPECT_EQ(env.events->size(), before);

    runUntil(3.0);
    // The later taps do not restart the hold either: counted from 1.3 it would have ended at 1.75.
    EXPECT_EQ(logLines("toggle ").size(), 1u); // only the first acted, at 1.45
    EXPECT_DOUBLE_EQ(timeOfLog("toggle source=direct-fn-eventtap"), 1.45);
    EXPECT_EQ(env.recorder->startCount(), 1);
}

// The long press at 1.3 comes within the hold of the tap at 1.0 and removes it. The gap is 1.3 -
// 1.0 = 300 ms, and the log line says f19 although this tap came from the other fn source.
TEST_F(ToggleHandling, ALongPressCancelsTheHeldTapAndLogsTheGap) {
    runUntil(1.0);
    press("direct-fn-eventtap");
    runUntil(1.3);
    press("fn-long-press");
    EXPECT_FALSE(app->hasHeldTap());
    EXPECT_TRUE(logged("fn-long-press gap since f19=300ms"));

    // Far past 1.45, when the tap would have acted had it still been held.
    runUntil(5.0);
    // The tap never acted: the only toggle is the long press, which switched conversation mode on.
    EXPECT_THAT(logLines("toggle "),
                ElementsAre("toggle source=fn-long-press isRecording=false isStarting=false "
                            "convMode=false"));
    EXPECT_TRUE(app->conversationMode());
    EXPECT_TRUE(logged("startRecording requested source=conversation-mode-start "
                       "session=00000000-0000-4000-8000-000000000001"));
}

// With no tap to measure from, the gap still comes out as a finite number, because the missing tap
// counts as one made 63113904000 s before time zero.
TEST_F(ToggleHandling, ALongPressWithNoEarlierTapMeasuresTheGapFromTheDistantPast) {
    runUntil(2.0);
    press("fn-long-press");
    // (2 s + 63113904000 s) in milliseconds.
    EXPECT_TRUE(logged("fn-long-press gap since f19=63113904002000ms"));
    EXPECT_TRUE(app->conversationMode());
}

// A tap soon after entering the mode is ignored, and its age is taken at the end of the hold, not
// at the press. The cases are processed 0.55, 0.59, 0.61 and 0.65 s after entering, so the limit
// lies between 0.59 and 0.61 s. Measured at the press, 0.14 and 0.16 would need a limit of about
// 0.15 s instead.
TEST_F(ToggleHandling, TheConversationWindowsAreMeasuredWhenTheHeldTapIsProcessed) {
    struct Case {
        double tapDelayAfterEntering; // the tap is processed 0.45 s later
        bool ignored;
    };
    for (const Case c : {Case{0.1, true}, Case{0.14, true}, Case{0.16, false}, Case{0.2, false}}) {
        SCOPED_TRACE(c.tapDelayAfterEntering);
        // Each case needs an app that has just entered the mode at 10.0, so it builds its own
        // environment instead of using the fixture's.
        fakes::FakeEnvironment e;
        fakes::DebugLogCapture logCapture(e.events);
        auto delegate = AppDelegate::create(e.appEnvironment());
        delegate->applicationDidFinishLaunching();
        e.loop->runUntil(10.0);
        e.hotkeys->press("fn-long-press"); // conversation mode on at 10.0, recording starts
        e.loop->runDue();
        e.loop->runUntil(10.0 + c.tapDelayAfterEntering);
        e.hotkeys->press("f19-hotkey");
        e.loop->runUntil(12.0);
        EXPECT_EQ(
            e.events->contains("log fn event ignored — conversation mode just entered (karabiner delay)"),
            c.ignored);
        // An ignored tap leaves the mode on and an accepted one switches it off, so one flag
        // answers both checks.
        EXPECT_EQ(delegate->conversationMode(), c.ignored);
    }
}

TEST_F(ToggleHandling, FnEventsJustAfterLeavingConversationModeAreIgnored) {
    runUntil(1.0);
    press("fn-long-press"); // on
    runUntil(3.0);
    press("fn-long-press"); // off; the recording continues
    EXPECT_TRUE(logged("conversation mode OFF → normal (recording continues)"));
    EXPECT_TRUE(app->isRecording());
    runUntil(3.5);
    press("fn-long-press"); // 0.5 s after leaving
    EXPECT_TRUE(logged("fn event ignored — conversation mode just exited (karabiner delay)"));
    EXPECT_FALSE(app->conversationMode());
    // Other sources are not subject to the windows.
    press("carbon-hotkey");
    EXPECT_FALSE(app->isRecording());
    EXPECT_TRUE(logged("finishRecording requested source=carbon-hotkey"));
}

TEST_F(ToggleHandling, ATapInConversationModeWhileIdleLeavesTheModeAndHidesTheOverlay) {
    runUntil(1.0);
    press("fn-long-press");
    runUntil(2.0);
    press("enter-stop"); // ends the utterance; conversation mode stays on
    EXPECT_TRUE(app->conversationMode());
    runUntil(2.01);
    // The tap below is held from 2.01 to 2.46, which is still before the transcription is done at
    // about 2.5.
    const std::size_t before = env.events->size();
    // Nothing pasted yet (transcription takes 0.5 s): idle, in conversation mode.
    press("f19-hotkey");
    runUntil(2.5);
    EXPECT_FALSE(app->conversationMode());
    EXPECT_FALSE(app->isRecording());
    EXPECT_THAT(effectsSince(before),
                ::testing::IsSupersetOf({"status 🎙", "glow off", "popup dismiss", "overlay hide"}));
    EXPECT_TRUE(logged("conversation mode OFF → finish with paste source=f19-hotkey"));
    // Still the one start from the long press: the tap only left the mode and did not begin a new
    // recording.
    EXPECT_EQ(env.recorder->startCount(), 1);
}

// The menu-like sources look only at whether a recording runs. Here one starts while the mode is
// on, gets the second session number and leaves the mode as it was.
TEST_F(ToggleHandling, OtherSourcesStartAndFinishWhateverTheConversationMode) {
    runUntil(1.0);
    press("fn-long-press");
    press("enter-stop");
    EXPECT_TRUE(app->conversationMode());
    EXPECT_FALSE(app->isRecording());
    runUntil(1.1);
    press("carbon-hotkey");
    EXPECT_TRUE(app->isRecording());
    EXPECT_TRUE(app->conversationMode());
    EXPECT_TRUE(
        logged("startRecording requested source=carbon-hotkey session=00000000-0000-4000-8000-000000000002"));
}

TEST_F(ToggleHandling, ALongPressDuringAnOrdinaryRecordingTurnsConversationModeOnWithoutASecondStart) {
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    // Taken after the menu's own start, so the exact list below holds only what the long press
    // caused, in order.
    const std::size_t before = env.events->size();
    press("fn-long-press");
    EXPECT_TRUE(app->conversationMode());
    EXPECT_TRUE(app->isRecording());
    EXPECT_EQ(env.recorder->startCount(), 1);
    EXPECT_THAT(effectsSince(before), ElementsAre("status 💬", "glow on", "overlay conversationIdle"));
    EXPECT_EQ(env.statusMenu->title(), "💬");
}

// Both toggles are made from inside the recorder's start, when the app is neither idle nor
// recording yet. The menu toggle is dropped with a log line, while the long press changes only the
// mode.
TEST_F(ToggleHandling, AToggleWhileTheRecorderIsStartingIsIgnored) {
    runUntil(1.0);
    // The recorder's start lets other main-thread work in before it answers.
    env.recorder->onStart = [this] {
        env.recorder->onStart = nullptr;
        env.statusMenu->actions().toggleAction();
        // Called directly, since a hotkey press is only handed to the main loop and would be taken
        // up after the start had answered.
        app->toggleRecording("fn-long-press");
    };
    chooseMenuToggle();
    EXPECT_TRUE(logged("toggle ignored before recorder became active source=menu"));
    // A long press while starting turns conversation mode on but does not start a second time.
    EXPECT_TRUE(app->conversationMode());
    EXPECT_EQ(env.recorder->startCount(), 1);
    EXPECT_TRUE(app->isRecording());
    EXPECT_EQ(logLines("startRecording requested").size(), 1u);
}

// The flags show the state before the toggle acts: the long press that switches the mode on still
// logs convMode=false.
TEST_F(ToggleHandling, ToggleLogLinesCarryTheStateFlags) {
    runUntil(1.0);
    press("fn-long-press");
    runUntil(2.0);
    chooseMenuToggle();
    EXPECT_THAT(logLines("toggle "),
                ElementsAre("toggle source=fn-long-press isRecording=false isStarting=false convMode=false",
                            "toggle source=menu isRecording=true isStarting=false convMode=true"));
}

TEST_F(ToggleHandling, HotkeysAndCommandLineTogglesReachTheToggleLogicOnlyThroughTheMainLoop) {
    runUntil(1.0);
    // The fake hotkeys are pressed without running the loop, so the state between the press and
    // its handling can be checked.
    env.hotkeys->press("carbon-hotkey");
    EXPECT_FALSE(app->isRecording()); // handed over, not yet run
    env.loop->runDue();
    EXPECT_TRUE(app->isRecording());

    env.singleInstance->sendToggle("menu");
    EXPECT_TRUE(app->isRecording());
    env.loop->runDue();
    EXPECT_FALSE(app->isRecording());
    EXPECT_TRUE(logged("finishRecording requested source=menu"));
}

} // namespace
} // namespace sorvane::testing
