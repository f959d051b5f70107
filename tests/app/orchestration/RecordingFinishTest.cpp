// Finishing a recording and processing it: the stages, focus restore, paste and the
// conversation restart.
#include "AppDelegateFixture.h"
#include "core/pipeline/ProfileStore.h"
#include "core/pipeline/VoiceProfile.h"
#include "core/rules/ReturnRules.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace sorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using State = OverlayWindowController::State;

// Takes recordings from the stop through silence check, key lookup, transcription, focus restore
// and paste to the final look, and checks what each way out leaves behind. Time is fake and
// advances only when a test runs the loop or a blocking wait passes, so expected times are exact
// sums: by default 0.5 s for a transcription, 0.2 s after an activation and 0.18 s before Return
// for a short text. Fakes are arranged between those steps, often while a run is under way. Log
// lines carry the decisions; the overlay, delivery, focus and file fakes carry the results.
class RecordingFinish : public AppDelegateFixture {
protected:
    void SetUp() override {
        launch();
        env.recorder->setLevel(0.6);
    }
    // Recordings are named by ids that count up from 1, so this looks for the first recording of
    // the test. The second would end in 2.
    bool firstFileDeleted() const {
        return env.events->contains("delete Sorvane-00000000-0000-4000-9000-000000000001.m4a");
    }
};

TEST(RecordingFinishStages, EachStageLeavesItsLookAndKeepsOrDeletesTheFile) {
    using Arrange = std::function<void(fakes::FakeEnvironment&)>;
    struct Stage {
        const char* name;
        Arrange arrange;
        std::optional<State> finalLook; // absent: hidden
        bool fileDeleted;
        const char* line;
        HistoryOutcome outcome = HistoryOutcome::failed;
    };
    const std::vector<Stage> stages = {
        {"measure failed", [](auto& e) { e.nextAnalysisFailure = "cannot open file"; }, State::failed, false,
         "process failed error=cannot open file"},
        {"silent",
         [](auto& e) {
             e.audio = {0.3, -20.0, -3.0};
         },
         std::nullopt, true, "process canceled empty audio before transcription source=menu",
         HistoryOutcome::droppedAsSilence},
        {"no key", [](auto& e) { e.apiKey.reset(); }, State::failed, false,
         "process failed missing Groq API key"},
        {"empty key", [](auto& e) { e.apiKey = ""; }, State::failed, false,
         "process failed missing Groq API key"},
        {"rate limited", [](auto& e) { e.transcription->setStatus(429); }, State::failed, false,
         "process failed error=groq の無料枠またはレート制限に達しました。"},
        {"service failed", [](auto& e) { e.transcription->setStatus(500); }, State::failed, false,
         "process failed error=Groq transcription failed with HTTP 500."},
        {"no response",
         [](auto& e) {
             // The one retry fails the same way.
             e.transcription->failNextWithTransportError("Could not connect to server");
             e.transcription->failNextWithTransportError("Could not connect to server");
         },
         State::failed, false, "process failed error=Could not connect to server"},
        {"empty transcript", [](auto& e) { e.transcription->setText(" \u3000\n"); }, State::failed, false,
         "process failed error=音声認識結果が空でした。"},
        {"hallucination",
         [](auto& e) {
             e.audio = {2.0, -35.0, -20.0};
             e.transcription->setText("ご視聴ありがとうございました");
         },
         std::nullopt, false, "process canceled common silence hallucination finalChars=14",
         HistoryOutcome::droppedAsHallucination},
        {"not trusted", [](auto& e) { e.accessibility->trusted = false; }, State::failed, false,
         "paste skipped because Accessibility is not trusted; text kept in clipboard",
         HistoryOutcome::leftOnClipboard},
        {"paste failed", [](auto& e) { e.delivery->failNextPaste("no XTEST extension"); }, State::failed,
         false, "process failed error=no XTEST extension"},
        {"pasted", [](auto&) {}, std::nullopt, true, "paste command sent", HistoryOutcome::pasted},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        fakes::FakeEnvironment e;
        fakes::DebugLogCapture logCapture(e.events);
        auto delegate = AppDelegate::create(e.appEnvironment());
        delegate->applicationDidFinishLaunching();
        e.recorder->setLevel(0.6);
        stage.arrange(e);
        e.loop->runUntil(1.0);
        delegate->toggleRecording("menu");
        e.loop->runUntil(3.0);
        delegate->toggleRecording("menu");
        e.loop->runUntil(20.0);

        EXPECT_TRUE(e.events->contains(std::string("log ") + stage.line));
        EXPECT_EQ(e.overlay->state(), stage.finalLook);
        EXPECT_EQ(e.files->removed.size(), stage.fileDeleted ? 1u : 0u);
        // One history entry per recording; the audio stays exactly when the file was not deleted.
        ASSERT_EQ(e.files->recorded.size(), 1u);
        EXPECT_EQ(e.files->recorded[0].outcome, stage.outcome);
        EXPECT_EQ(e.files->kept.size(), stage.fileDeleted ? 0u : 1u);
        EXPECT_EQ(e.delivery->pastes().size(), std::string(stage.name) == "pasted" ? 1u : 0u);
        // A failed look stays: nothing hid or replaced it later.
        EXPECT_FALSE(delegate->isRecording());
        // The status item: recording, then processing until the recording is filed, then idle.
        EXPECT_THAT(e.statusMenu->activities(),
                    ElementsAre(StatusActivity::recording, StatusActivity::processing, StatusActivity::idle));
    }
}

TEST_F(RecordingFinish, SilenceIsDroppedBeforeTheKeyIsLookedUpOrAnyRequestIsMade) {
    env.audio = {2.0, -55.0, -40.0};
    recordWithMenu(1.0, 3.0);
    // No lookup means no unlock prompt either: a silent recording must not bother the user for a
    // key it will not use.
    EXPECT_EQ(env.keyLookups, 0);
    EXPECT_EQ(env.transcription->requestCount(), 0);
    EXPECT_TRUE(firstFileDeleted());
}

TEST_F(RecordingFinish, AQuietFnTapIsDroppedButTheSameRecordingStoppedWithReturnIsTranscribed) {
    env.audio = {0.8, -45.0, -30.0}; // the empty-utterance guard lets this through
    runUntil(1.0);
    press("f19-hotkey");
    runUntil(2.0);
    press("f19-hotkey");
    runUntil(5.0);
    EXPECT_TRUE(logged("process canceled empty audio before transcription source=f19-hotkey"));
    EXPECT_EQ(env.transcription->requestCount(), 0);

    runUntil(6.0);
    chooseMenuToggle();
    runUntil(7.0);
    // This recording was started from the menu and the dropped one with F19, but the rule follows
    // the stop source, which the log line above names. Stopping with Return counts as a sign that
    // something was said, so the stricter check for quiet audio does not apply.
    press("enter-stop");
    runUntil(10.0);
    EXPECT_EQ(env.transcription->requestCount(), 1);
    EXPECT_TRUE(logged("paste command sent"));
}

TEST_F(RecordingFinish, AFinishWithoutFileShowsFailedOrHidesAndStillRestoresTheMedia) {
    env.settings->setBool("recording-media-control-enabled", true);
    env.media->setResult(fakes::FakeYouTubePauseController::Result::muted, 0.1);
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    // The loss applies to one stop only, so the second half of the test has to arrange it again.
    env.recorder->loseFileOnNextStop();
    chooseMenuToggle();
    EXPECT_TRUE(logged("finishRecording failed no audioURL"));
    EXPECT_EQ(env.overlay->state(), State::failed);
    // The media must be restored on this early way out as well, or the user's sound would stay off
    // after a failed recording.
    EXPECT_FALSE(env.media->outputMuted());
    EXPECT_FALSE(app->isRecording());
    EXPECT_FALSE(env.hotkeys->enterStopRegistered());
    EXPECT_EQ(env.keyLookups, 0);

    // Stopped by an Fn tap: hidden at once instead.
    runUntil(3.0);
    chooseMenuToggle();
    runUntil(4.0);
    env.recorder->loseFileOnNextStop();
    press("direct-fn-eventtap");
    runUntil(5.0);
    EXPECT_EQ(logLines("finishRecording failed no audioURL").size(), 2u);
    // The stop source decides the look when there is no file: the menu shows the failure, while an
    // Fn tap, which is easily made by accident, just hides the overlay.
    EXPECT_EQ(env.overlay->state(), std::nullopt);
}

TEST_F(RecordingFinish, TheFinishLogsTheStopDecisionsForEachSource) {
    struct Case {
        const char* source;
        double level;
        const char* line;
    };
    // Quick hide and paste mode are decided apart from each other. For the menu the level matters:
    // 0.25 keeps the overlay and 0.1 hides it, and both send Return. The two Fn sources hide it
    // even at 0.9 and 0.5, and paste without Return.
    const std::vector<Case> cases = {
        {"menu", 0.25,
         "recordingLevel max=0.250 quickHide=false cancelTranscription=false pasteMode=pasteThenEnter"},
        {"menu", 0.1,
         "recordingLevel max=0.100 quickHide=true cancelTranscription=false pasteMode=pasteThenEnter"},
        {"carbon-hotkey", 0.9,
         "recordingLevel max=0.900 quickHide=false cancelTranscription=false "
         "pasteMode=pasteThenEnter"},
        {"f19-hotkey", 0.9,
         "recordingLevel max=0.900 quickHide=true cancelTranscription=false pasteMode=pasteOnly"},
        {"direct-fn-eventtap", 0.5,
         "recordingLevel max=0.500 quickHide=true cancelTranscription=false "
         "pasteMode=pasteOnly"},
    };
    // Each case has ten seconds to itself: it starts at t, stops at t + 1 and is pasted well
    // before t + 10. Pastes therefore line up with the rows by index.
    double t = 1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        env.recorder->setLevel(c.level);
        runUntil(t);
        chooseMenuToggle();
        runUntil(t + 1.0);
        // The stop goes straight to the delegate with the source under test, while every start
        // comes from the menu, so the start cannot influence the decisions.
        app->toggleRecording(c.source);
        runUntil(t + 10.0);
        EXPECT_TRUE(logged(c.line));
        t += 10.0;
    }
    // Quick hide and Return follow from the decisions.
    EXPECT_EQ(logLines("finishRecording quick-hide overlay").size(), 3u);
    // All five cases paste, including the three that hide the overlay early: quick hide changes
    // the look and not the delivery. Rows 3 and 4, counted from 0, are the Fn stops without
    // Return.
    ASSERT_EQ(env.delivery->pastes().size(), 5u);
    EXPECT_TRUE(env.delivery->pastes()[0].enterSent);
    EXPECT_TRUE(env.delivery->pastes()[2].enterSent);
    EXPECT_FALSE(env.delivery->pastes()[3].enterSent);
    EXPECT_FALSE(env.delivery->pastes()[4].enterSent);
}

TEST_F(RecordingFinish, FocusLostDuringTheRecordingIsRestoredBeforeThePaste) {
    env.focus->setFrontmost("org.gnome.TextEditor", "Text Editor");
    const RunningApplication editor = *env.focus->frontmostApplication();
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    env.focus->setFrontmost("firefox", "Firefox");
    chooseMenuToggle();
    EXPECT_TRUE(logged("finishRecording focusLost=true savedApp=Text Editor currentApp=Firefox"));

    runUntil(2.5); // the transcription is back: the editor is activated first
    EXPECT_THAT(env.focus->activations(), ElementsAre(editor));
    EXPECT_THAT(env.focus->focusedElements(), IsEmpty());
    EXPECT_FALSE(logged("paste command sent"));
    runUntil(2.9); // 0.2 s later its element gets the focus, then the text is pasted (and Return 0.18 s on)
    EXPECT_THAT(env.focus->focusedElements(), ElementsAre(FocusedElement{1}));
    EXPECT_TRUE(logged("restoreFocus app=Text Editor element=ok"));
    EXPECT_LT(timeOfLog("restoreFocus"), timeOfLog("paste command sent") + 1e-9);
    EXPECT_TRUE(env.events->contains("popup show こんにちは 3.0"));
    EXPECT_FALSE(app->savedFocusApp().has_value());
}

TEST_F(RecordingFinish, FocusRestoreWithoutAnElementOrWithAFailingFocusStillPastes) {
    // Neither a name nor a focused element is known here. The finish writes the missing name as
    // "nil" and the restore as "?", and the window is still activated and pasted into.
    env.focus->setFrontmost("org.gnome.TextEditor", std::nullopt);
    env.focus->setElementQuerySucceeds(false);
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    env.focus->setFrontmost("firefox", "Firefox");
    chooseMenuToggle();
    runUntil(5.0);
    EXPECT_TRUE(logged("finishRecording focusLost=true savedApp=nil currentApp=Firefox"));
    EXPECT_TRUE(logged("restoreFocus app=? element=nil"));
    EXPECT_THAT(env.focus->focusedElements(), IsEmpty());
    EXPECT_TRUE(logged("paste command sent"));

    env.focus->setFrontmost("org.gnome.TextEditor", "Text Editor");
    env.focus->setElementQuerySucceeds(true);
    env.focus->setFocusSucceeds(false);
    chooseMenuToggle();
    runUntil(6.0);
    env.focus->setFrontmost("firefox", "Firefox");
    chooseMenuToggle();
    runUntil(9.0);
    EXPECT_TRUE(logged("restoreFocus app=Text Editor element=ok"));
    EXPECT_EQ(logLines("paste command sent").size(), 2u);
}

TEST_F(RecordingFinish, EachRunRestoresTheFocusOfItsOwnRecordingWhenANewerOneHasStarted) {
    // Recording 1 in the editor (element 1), focus lost to the browser; a slow transcription.
    env.transcription->setDelay(3.0);
    env.focus->setFrontmost("org.gnome.TextEditor", "Text Editor");
    const RunningApplication editor = *env.focus->frontmostApplication();
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    env.focus->setFrontmost("firefox", "Firefox");
    chooseMenuToggle();
    EXPECT_FALSE(app->savedFocusApp().has_value()); // handed over to the first run

    // Recording 2 in the terminal (element 2), also lost to the browser; transcribed first.
    env.transcription->setDelay(0.5);
    // The new delay affects only requests made from now on. The first recording was stopped at 2.0
    // and is still due at 2.0 + 3.0 = 5.0.
    env.focus->setFrontmost("org.gnome.Terminal", "Terminal");
    const RunningApplication terminal = *env.focus->frontmostApplication();
    runUntil(2.5);
    chooseMenuToggle();
    runUntil(3.5);
    env.focus->setFrontmost("firefox", "Firefox");
    chooseMenuToggle();
    // The second recording stopped at 3.5, was transcribed at 4.0 and restored its focus at 4.2.
    // At 4.5 the first one is still waiting, so only the terminal may have been activated.
    runUntil(4.5);
    EXPECT_THAT(env.focus->activations(), ElementsAre(terminal));
    EXPECT_THAT(env.focus->focusedElements(), ElementsAre(FocusedElement{2}));

    // The first text comes back with the terminal in front: it goes to the editor all the same.
    runUntil(10.0);
    EXPECT_THAT(env.focus->activations(), ElementsAre(terminal, editor));
    EXPECT_THAT(env.focus->focusedElements(), ElementsAre(FocusedElement{2}, FocusedElement{1}));
    EXPECT_THAT(logLines("restoreFocus"), ElementsAre("restoreFocus app=Terminal element=ok",
                                                      "restoreFocus app=Text Editor element=ok"));
    ASSERT_EQ(env.delivery->pastes().size(), 2u);
    // The first text is back at 5.0 and the element gets its focus 0.2 s later. If the runs shared
    // one saved application, the second recording would have replaced the editor and this line
    // would be missing.
    EXPECT_NEAR(timeOfLog("restoreFocus app=Text Editor"), 5.2, 1e-9);
}

TEST_F(RecordingFinish, ThisProgramsOwnWindowInFrontIsNoLostFocusButNeverGetsTheText) {
    env.focus->setFrontmost("org.gnome.TextEditor", "Text Editor");
    const RunningApplication editor = *env.focus->frontmostApplication();
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    env.focus->setFrontmost("self", "Sorvane"); // the key dialog, say
    chooseMenuToggle();
    runUntil(5.0);
    // The program's own window is not counted as lost focus in the finish line. Before the keys
    // are sent, however, the front window is compared again, and since it is not the editor, the
    // editor is activated.
    EXPECT_TRUE(logged("finishRecording focusLost=false savedApp=Text Editor currentApp=Sorvane"));
    // The editor is brought back before the keys, and the popup shows where the text went.
    EXPECT_THAT(env.focus->activations(), ElementsAre(editor));
    ASSERT_EQ(env.delivery->pastes().size(), 1u);
    EXPECT_LT(timeOfLog("restoreFocus app=Text Editor"), timeOfLog("paste command sent"));
    EXPECT_TRUE(env.events->findPrefix("popup show").has_value());
}

// Each way a text cannot reach its window: no key at all, the text on the clipboard and in the
// popup, the failed look, the recording kept, and the reason in the log.
TEST_F(RecordingFinish, TextThatCannotReachItsWindowIsKeptOnTheClipboardWithoutAnyKey) {
    // The first function sets the scene before the recording starts; the second changes it during
    // processing. The reason has to match the log text word for word, since it is placed into the
    // full line below.
    struct Case {
        const char* name;
        std::function<void(fakes::FakeApplicationFocus&)> atStart;
        std::function<void(fakes::FakeApplicationFocus&, const std::optional<RunningApplication>&)>
            beforePaste;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"window closed", [](auto& focus) { focus.setFrontmost("org.gnome.Terminal", "Terminal"); },
         [](auto& focus, const auto& target) {
             // The window that takes the front has the same class and name as the closed one. A
             // comparison by name would paste into the wrong terminal, so the window itself has to
             // be recognised.
             focus.closeWindow(*target);
             focus.setFrontmost("org.gnome.Terminal", "Terminal"); // another terminal takes the front
         },
         "the recording's window is gone"},
        {"activation refused", [](auto& focus) { focus.setFrontmost("org.gnome.Terminal", "Terminal"); },
         [](auto& focus, const auto&) {
             // The request to activate is made but changes nothing, so the restore has to give up
             // after its limited wait instead of pasting into the browser.
             focus.setActivationsTakeEffect(false);
             focus.setFrontmost("firefox", "Firefox");
         },
         "the recording's window could not be made active"},
        {"started in Sorvane's own window", [](auto& focus) { focus.setFrontmost("self", "Sorvane"); },
         [](auto&, const auto&) {}, "the recording started in a Sorvane window"},
        {"nothing in front at the start, a window now", [](auto& focus) { focus.setNoFrontmost(); },
         [](auto& focus, const auto&) { focus.setFrontmost("firefox", "Firefox"); },
         "no window was active when the recording started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeEnvironment e;
        fakes::DebugLogCapture logCapture(e.events);
        auto delegate = AppDelegate::create(e.appEnvironment());
        delegate->applicationDidFinishLaunching();
        e.recorder->setLevel(0.6);
        // Old content is put on the clipboard first, so the later comparison proves that the text
        // really replaced it.
        e.delivery->setClipboard("what the user copied before");
        e.transcription->setDelay(2.0);
        c.atStart(*e.focus);
        // This is read after the scene is set and before anything moves. It can be empty where no
        // window is in front; the function of that case does not use it.
        const std::optional<RunningApplication> target = e.focus->frontmostApplication();
        e.loop->runUntil(1.0);
        delegate->toggleRecording("menu");
        e.loop->runUntil(2.0);
        delegate->toggleRecording("menu");
        // The transcription is due at 2.0 + 2.0 = 4.0, so at 3.0 the change falls between the stop
        // and the paste.
        e.loop->runUntil(3.0); // processing
        c.beforePaste(*e.focus, target);
        e.loop->runUntil(20.0);

        EXPECT_TRUE(e.events->contains(std::string("log paste skipped because ") + c.reason +
                                       "; text kept in clipboard"));
        EXPECT_THAT(e.delivery->pastes(), IsEmpty());
        EXPECT_EQ(e.delivery->clipboard(), "こんにちは");
        EXPECT_TRUE(e.events->contains("popup show こんにちは 3.0"));
        EXPECT_EQ(e.overlay->state(), State::failed);
        EXPECT_THAT(e.files->removed, IsEmpty());
        // The success line must be missing as well, because a log that reported both would hide
        // that nothing was sent.
        EXPECT_FALSE(e.events->findPrefix("log paste command sent").has_value());
    }
}

TEST_F(RecordingFinish, FocusMovedWhileProcessingBringsTheRecordingsWindowBackFirst) {
    env.transcription->setDelay(2.0);
    env.focus->setFrontmost("org.gnome.Terminal", "Terminal");
    const RunningApplication first = *env.focus->frontmostApplication();
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    chooseMenuToggle();
    // At the stop the recording's own window is still in front. The loss happens only during the
    // transcription, so a check made at the finish alone would miss it.
    EXPECT_TRUE(logged("finishRecording focusLost=false savedApp=Terminal currentApp=Terminal"));
    runUntil(3.0);
    env.focus->setFrontmost("org.gnome.Terminal", "Terminal"); // a second terminal window
    runUntil(10.0);
    // Both names read Terminal, yet the focus counts as lost: windows are told apart by identity,
    // not by class or title.
    EXPECT_TRUE(logged("paste focusLost=true savedApp=Terminal currentApp=Terminal"));
    EXPECT_THAT(env.focus->activations(), ElementsAre(first));
    ASSERT_EQ(env.delivery->pastes().size(), 1u);
    EXPECT_TRUE(env.delivery->pastes()[0].enterSent);
    // The transcription ends at 2.0 + 2.0 = 4.0, the activated window gets 0.2 s, and Return waits
    // another 0.18 s. The success line is written after Return, hence 4.38.
    EXPECT_NEAR(timeOfLog("paste command sent"), 4.0 + 0.2 + 0.18, 1e-9);
    EXPECT_TRUE(env.events->contains("popup show こんにちは 3.0"));
}

TEST_F(RecordingFinish, AWindowManagerSlowToHandTheFocusBackIsWaitedForABoundedTime) {
    env.focus->setFrontmost("org.gnome.TextEditor", "Text Editor");
    const RunningApplication editor = *env.focus->frontmostApplication();
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    env.focus->setFrontmost("firefox", "Firefox");
    env.focus->setActivationsTakeEffect(false);
    chooseMenuToggle();
    // The transcription ends at 2.5; the restore asks at once and looks again every 50 ms from
    // 2.7 on: the editor comes to the front at 2.85, and the paste follows at the next look.
    runUntil(2.84);
    EXPECT_THAT(env.delivery->pastes(), IsEmpty());
    // This passes the captured application and so brings the same window back. Giving the class
    // and name again would count as a new window.
    env.focus->setFrontmost(editor);
    runUntil(5.0);
    ASSERT_EQ(env.delivery->pastes().size(), 1u);
    // The editor is in front from 2.84, but the next look is at 2.85, counted in steps of 0.05
    // from 2.7. The 0.18 s before Return follow.
    EXPECT_NEAR(timeOfLog("paste command sent"), 2.85 + 0.18, 1e-9);
}

TEST_F(RecordingFinish, ReturnIsKeptBackWhenTheFocusMovesBetweenThePasteAndReturn) {
    env.focus->setFrontmost("org.gnome.TextEditor", "Text Editor");
    // The callback runs inside the wait between the paste and Return, the one moment when the text
    // has already arrived but Return could still land in another window. The focus is therefore
    // checked once more right before the key.
    env.delivery->duringNextWaitBeforeEnter([this] { env.focus->setFrontmost("firefox", "Firefox"); });
    recordWithMenu(1.0, 2.0);
    ASSERT_EQ(env.delivery->pastes().size(), 1u);
    EXPECT_FALSE(env.delivery->pastes()[0].enterSent);
    EXPECT_TRUE(logged("paste enter skipped because the focus moved; currentApp=Firefox"));
    EXPECT_TRUE(env.events->contains("popup show こんにちは 3.0"));
}

// A window that never asks for the text did not get it, whatever the keys did: no Return, the
// failed look, the popup with the text, the recording kept. A second chord it takes is a paste.
TEST_F(RecordingFinish, APasteTheWindowNeverTookIsReportedAndKeptNotSent) {
    env.focus->setFrontmost("org.gnome.Terminal", "Terminal");
    // Two pastes are left untaken because a second key chord is available and is tried after the
    // first. With only one, the second chord would succeed, as in the other half of this test.
    env.delivery->leaveNextPastesUntaken(2);
    env.delivery->setAnotherChord(true);
    recordWithMenu(1.0, 2.0);
    ASSERT_EQ(env.delivery->pastes().size(), 2u);
    EXPECT_FALSE(env.delivery->pastes()[1].enterSent);
    EXPECT_TRUE(logged("paste not confirmed; currentApp=Terminal; text kept in clipboard"));
    EXPECT_FALSE(logged("paste command sent"));
    EXPECT_EQ(env.delivery->clipboard(), "こんにちは");
    EXPECT_EQ(env.overlay->state(), State::failed);
    EXPECT_TRUE(env.events->contains("popup show こんにちは 3.0"));
    // Pastes were sent, but without confirmation the recording is treated as undelivered, so its
    // audio has to stay for another try.
    EXPECT_FALSE(firstFileDeleted());
    EXPECT_THAT(env.files->kept, ::testing::SizeIs(1));

    env.delivery->leaveNextPastesUntaken(1);
    env.delivery->setAnotherChord(true);
    recordWithMenu(10.0, 11.0);
    // Two pastes come from the first recording and two from this one. Index 2 is the chord that
    // was not taken and index 3 the one that was, and only that one is followed by Return.
    ASSERT_EQ(env.delivery->pastes().size(), 4u);
    EXPECT_TRUE(env.delivery->pastes()[3].enterSent);
    EXPECT_TRUE(logged("paste command sent"));
}

TEST_F(RecordingFinish, WithoutTrustTheClipboardHoldsExactlyTheTextAndNoKeysAreSent) {
    env.delivery->setClipboard("what the user copied before");
    env.accessibility->trusted = false;
    env.transcription->setText("  こんにちは世界  ");
    recordWithMenu(1.0, 2.0);
    EXPECT_EQ(env.delivery->clipboard(), "こんにちは世界");
    EXPECT_THAT(env.delivery->pastes(), IsEmpty());
    // The spaces around the text are removed before it is counted and delivered, leaving 7
    // characters of the 11 that came back. The mode is logged as decided by the stop even though
    // no key is sent without trust.
    EXPECT_TRUE(logged("paste begin finalChars=7 mode=pasteThenEnter accessibilityTrusted=false"));
    EXPECT_EQ(env.overlay->state(), State::failed);
    EXPECT_FALSE(firstFileDeleted());
}

TEST_F(RecordingFinish, TheProviderGetsTheLookedUpKeyAndTheDefaultProfilesLanguage) {
    recordWithMenu(1.0, 2.0);
    recordWithMenu(10.0, 11.0);
    EXPECT_EQ(env.keyLookups, 2); // looked up anew for every recording
    EXPECT_THAT(env.transcription->keysUsed(), ElementsAre(*env.apiKey, *env.apiKey));
    EXPECT_THAT(env.transcription->languageHints(),
                ElementsAre(VoiceProfile::defaultJapanese().sttLanguageHint,
                            VoiceProfile::defaultJapanese().sttLanguageHint));
    // This goes through every event of the test, log lines included, so a key written to any of
    // them fails it.
    for (const auto& event : env.events->events()) {
        EXPECT_THAT(event.text, Not(::testing::HasSubstr(*env.apiKey)));
    }
}

// The profile chosen in the menu governs every recording: its language, its cleanup, and a
// Return it never presses, whatever the stop.
TEST_F(RecordingFinish, TheChosenProfileIsUsedForEveryRecording) {
    // The process id in the name keeps test processes that run at the same time apart, and
    // removing the directory first clears what an earlier run with the same id may have left.
    const std::filesystem::path config =
        std::filesystem::temp_directory_path() / ("sorvane-profile-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(config);
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has changed the variable.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const VoiceProfile english{*UUID::parse("6F1C2D3E-0000-4000-8000-0000000000E1"),
                               "English notes",
                               "en",
                               "groq-whisper-large-v3",
                               "none",
                               "",
                               PasteMode::pasteOnly};
    // The store is written where the delegate will look for it: in the Sorvane directory below the
    // configuration path set above. That variable must be set before the recording starts.
    ProfileStore(config / "Sorvane").saveProfiles({english});
    env.settings->setString("profile-id", english.id.uuidString());

    recordWithMenu(1.0, 2.0);
    // Removing the setting, with the profile still in the store, brings back the built-in one for
    // the next recording. The choice is therefore read for each recording and not once at launch.
    env.settings->remove("profile-id");
    recordWithMenu(10.0, 11.0);

    // The variable is put back before any check is made. A failing ASSERT returns from the test at
    // once and would otherwise leave the changed path to the tests after it.
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(config);

    EXPECT_THAT(env.transcription->languageHints(), ElementsAre("en", "ja"));
    EXPECT_TRUE(logged("profile id=6F1C2D3E-0000-4000-8000-0000000000E1 name=English notes cleanup=none "
                       "language=en pasteMode=pasteOnly"));
    EXPECT_TRUE(logged("cleanup provider=none"));
    ASSERT_EQ(env.delivery->pastes().size(), 2u);
    EXPECT_FALSE(env.delivery->pastes()[0].enterSent) << "the profile never presses Return";
    EXPECT_TRUE(env.delivery->pastes()[1].enterSent) << "the built-in profile is back";
    // The mode comes from the profile here: a stop from the menu would normally mean paste and
    // Return.
    EXPECT_TRUE(logged("paste begin finalChars=5 mode=pasteOnly accessibilityTrusted=true"));
}

TEST_F(RecordingFinish, TheKeyIsLookedUpOnAWorkerWhileTheMainThreadGoesOn) {
    env.keyLookupSeconds = 8.0; // an unlock prompt the user answers 8 s later
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    chooseMenuToggle();
    EXPECT_TRUE(app->isLookingUpAPIKey());
    EXPECT_EQ(env.keyLookups, 1);
    EXPECT_EQ(env.overlay->state(), State::processing);

    // Meanwhile the main thread takes toggles: a new recording starts and is metered.
    runUntil(3.0);
    chooseMenuToggle();
    EXPECT_TRUE(app->isRecording());
    // The count is taken right after the start, so any increase within the next second shows that
    // metering runs while the lookup is still open.
    const std::size_t levelUpdates = env.overlay->levelUpdates();
    runUntil(4.0);
    EXPECT_GT(env.overlay->levelUpdates(), levelUpdates);

    // The lookup began at 2.0 and takes 8 s. Looking just before 10.0 proves that nothing was sent
    // early, without the key.
    runUntil(9.99);
    EXPECT_EQ(env.transcription->requestCount(), 0);
    EXPECT_FALSE(logged("process transcription begin"));
    runUntil(10.0); // the key is back: the first recording goes on where it stopped
    EXPECT_FALSE(app->isLookingUpAPIKey());
    EXPECT_EQ(env.transcription->requestCount(), 1);
    EXPECT_NEAR(timeOfLog("cleanup provider=rule-based-filler-removal"), 10.0, 1e-9);
    EXPECT_NEAR(timeOfLog("process transcription begin"), 10.0, 1e-9);
    runUntil(11.0);
    // The key is back at 10.0, the transcription takes 0.5 s and the wait before Return 0.18 s, so
    // the line falls at 10.68.
    EXPECT_NEAR(timeOfLog("paste command sent"), 10.68, 1e-9);
    EXPECT_TRUE(app->isRecording()); // the second recording was not disturbed
}

TEST_F(RecordingFinish, AKeyLookupThatEndsWithItsUnlockPromptInFrontPastesIntoTheRecordingsWindow) {
    env.keyLookupSeconds = 8.0; // the keyring was locked: its unlock prompt comes to the front
    env.focus->setFrontmost("org.gnome.TextEditor", "Text Editor");
    const RunningApplication editor = *env.focus->frontmostApplication();
    runUntil(1.0);
    chooseMenuToggle();
    runUntil(2.0);
    chooseMenuToggle();
    EXPECT_TRUE(logged("finishRecording focusLost=false savedApp=Text Editor currentApp=Text Editor"));
    // The prompt takes the front only after the stop, so the finish line above saw no loss. The
    // front window has to be compared again when the lookup ends.
    env.focus->setFrontmost("gcr-prompter", "gcr-prompter");

    runUntil(10.0); // answered; the key is back while the prompt is still in front
    EXPECT_TRUE(logged("apiKey lookup focusLost=true savedApp=Text Editor currentApp=gcr-prompter"));
    runUntil(12.0);
    EXPECT_THAT(env.focus->activations(), ElementsAre(editor));
    EXPECT_TRUE(logged("restoreFocus app=Text Editor element=ok"));
    ASSERT_EQ(env.delivery->pastes().size(), 1u);
    EXPECT_LT(timeOfLog("restoreFocus"), timeOfLog("paste command sent") + 1e-9);
    EXPECT_FALSE(env.events->findPrefix("popup show").has_value()); // the user never left the editor

    // The prompt already gone when the key is back: nothing to restore.
    env.focus->setFrontmost(editor);
    runUntil(13.0);
    chooseMenuToggle();
    runUntil(14.0);
    chooseMenuToggle();
    runUntil(30.0);
    // The second lookup runs from 14.0 to 22.0 with the editor in front. The line is written only
    // when focus was lost, so its count stays at one.
    EXPECT_EQ(logLines("apiKey lookup focusLost").size(), 1u);
    EXPECT_THAT(env.focus->activations(), ElementsAre(editor));
    EXPECT_EQ(env.delivery->pastes().size(), 2u);
}

TEST_F(RecordingFinish, KeyLookupsRunOneAtATimeAndADismissedPromptCountsAsNoKey) {
    // The first lookup waits 8 s on a prompt that the user then dismisses.
    env.keyLookupSeconds = 8.0;
    env.apiKey.reset();
    recordWithMenu(1.0, 2.0, 0.0);
    // A second recording finishes while the first still waits: its lookup queues behind.
    recordWithMenu(3.0, 4.0, 0.0);
    // Both recordings have stopped, yet only one lookup was made. Running them side by side could
    // put two unlock prompts on the screen.
    EXPECT_EQ(env.keyLookups, 1);
    EXPECT_EQ(app->runsWaitingForAPIKey(), 1u);

    // The keyring is open by the time the second lookup runs.
    env.keyLookupSeconds = 0.0;
    // The first lookup is already under way and keeps its 8 s and its missing key, so these
    // changes reach only the queued one.
    env.apiKey = "gsk_fake_test_key_0123456789";
    runUntil(9.99);
    EXPECT_EQ(env.keyLookups, 1);
    runUntil(10.0);
    EXPECT_TRUE(logged("process failed missing Groq API key"));
    EXPECT_NEAR(timeOfLog("process failed missing Groq API key"), 10.0, 1e-9);
    // The second lookup starts as soon as the first ends and takes no time, so at 10.0 both are
    // done and the queue is empty. A failed lookup must not hold up the runs behind it.
    EXPECT_EQ(env.keyLookups, 2);
    EXPECT_EQ(app->runsWaitingForAPIKey(), 0u);

    runUntil(20.0);
    // The first recording failed and keeps its file; the second was transcribed and pasted.
    EXPECT_EQ(logLines("process failed missing Groq API key").size(), 1u);
    EXPECT_EQ(env.transcription->requestCount(), 1);
    ASSERT_EQ(env.delivery->pastes().size(), 1u);
    EXPECT_FALSE(firstFileDeleted());
    // The second recording was delivered, so its file is the one deleted. This also shows that
    // each run kept to its own file.
    EXPECT_TRUE(env.events->contains("delete Sorvane-00000000-0000-4000-9000-000000000002.m4a"));
}

TEST_F(RecordingFinish, TheWaitBeforeReturnGrowsWithTheTextAndBlocksTheMainThread) {
    std::string longText;
    for (int i = 0; i < 500; ++i) {
        longText += "字";
    }
    env.transcription->setText(longText);
    recordWithMenu(1.0, 2.0);
    ASSERT_EQ(env.delivery->enterDelays().size(), 1u);
    // A text of five characters waits 0.18 s, and these 500 wait 0.28 s, to give the window time
    // to take in the longer text before Return.
    EXPECT_NEAR(env.delivery->enterDelays()[0], 0.28, 1e-12);
    // The paste began when the transcription came back (2.5); the line after it waited for Return.
    EXPECT_NEAR(env.events->findPrefix("paste 字")->time, 2.5, 1e-9);
    EXPECT_NEAR(timeOfLog("paste command sent"), 2.78, 1e-9);
    // The pasted look lasts 0.9 s from there.
    EXPECT_NEAR(env.events->find("overlay hide")->time, 3.68, 1e-9);
}

TEST_F(RecordingFinish, ConversationModeRestartsOnlyAfterAPasteAndOnlyWhenNothingStartedMeanwhile) {
    runUntil(1.0);
    press("fn-long-press"); // on, recording 1 starts
    runUntil(2.0);
    // Transcribed at 2.5, pasted with Return at 2.68, idle look at 3.58, restart at 3.78.
    press("enter-stop");
    // The pasted look lasts 0.9 s from 2.68 and the idle look another 0.2 s. The checks at 3.77
    // and 3.79 enclose the restart at 3.78 from both sides.
    runUntil(3.77);
    EXPECT_FALSE(app->isRecording());
    EXPECT_EQ(env.overlay->state(), State::conversationIdle);
    runUntil(3.79);
    EXPECT_TRUE(app->isRecording());
    EXPECT_TRUE(logged("startRecording requested source=conversation-mode-auto "
                       "session=00000000-0000-4000-8000-000000000002"));

    runUntil(4.0);
    press("enter-stop"); // pasted at 4.68; the user starts by hand at 5.0, before the restart at 5.78
    runUntil(5.0);
    press("carbon-hotkey");
    // By 8.0 the restart planned for 5.78 has come due and found a recording already running, so
    // it must do nothing.
    runUntil(8.0);
    // The three starts are the long press, the automatic restart and the hotkey at 5.0.
    EXPECT_EQ(env.recorder->startCount(), 3);
    EXPECT_EQ(logLines("startRecording requested source=conversation-mode-auto").size(), 1u);

    // Only a paste leads to a restart. Without this rule a silent room would start one recording
    // after another.
    env.audio = {0.2, -80.0, -80.0}; // a silent utterance ends the loop; the mode stays on
    press("enter-stop");
    runUntil(20.0);
    EXPECT_TRUE(app->conversationMode());
    EXPECT_EQ(env.recorder->startCount(), 3);
    EXPECT_EQ(env.statusMenu->title(), "💬");
    EXPECT_TRUE(env.overlay->glow());
}

TEST_F(RecordingFinish, LeavingConversationModeDuringThePausesPreventsTheRestart) {
    runUntil(1.0);
    press("fn-long-press"); // on, recording 1
    runUntil(2.0);
    press("enter-stop"); // pasted at 2.68, pasted look until 3.58
    runUntil(3.0);
    press("fn-long-press"); // off during the pasted look
    runUntil(10.0);
    EXPECT_EQ(env.recorder->startCount(), 1);
    // The look after a paste depends on the mode at the moment it ends: the mode is off by then,
    // so the overlay hides instead of turning idle.
    EXPECT_EQ(env.overlay->state(), std::nullopt); // hidden at the end of the pasted look

    press("fn-long-press"); // on again, recording 2
    runUntil(11.0);
    press("enter-stop"); // pasted at 11.68, idle look at 12.58, restart due at 12.78
    // The idle look begins at 12.58 and the restart is due at 12.78, so leaving at 12.6 falls
    // between the two. The mode has to be checked again when the restart comes due, not just when
    // it is planned.
    runUntil(12.6);
    press("fn-long-press"); // off during the idle pause
    runUntil(20.0);
    EXPECT_FALSE(app->conversationMode());
    EXPECT_EQ(env.recorder->startCount(), 2);
    EXPECT_FALSE(app->isRecording());
}

// A window of a listed class (a chat where Return sends) gets the text and no Return, whichever
// key stopped the recording; other windows keep the stop's Return.
TEST(RecordingFinishReturnRules, AListedWindowClassGetsThePasteWithoutReturnForEveryStop) {
    struct Case {
        const char* name;
        std::vector<const char*> presses; // "menu" chooses the menu's toggle
        const char* windowClass;
        bool enterExpected;
    };
    // The list below says "Slack", and the second row uses "slack", so the comparison ignores
    // case. The last row is the counter-check: a class that is not listed keeps the Return its
    // stop asks for.
    const std::vector<Case> cases{
        {"menu", {"menu", "menu"}, "Slack", false},
        {"Ctrl+Shift+Space", {"carbon-hotkey", "carbon-hotkey"}, "slack", false},
        {"Return", {"carbon-hotkey", "enter-stop"}, "Slack", false},
        {"conversation", {"fn-long-press", "enter-stop"}, "Slack", false},
        {"a window not listed", {"carbon-hotkey", "enter-stop"}, "firefox", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeEnvironment env;
        fakes::DebugLogCapture capture{env.events};
        std::shared_ptr<AppDelegate> app = AppDelegate::create(env.appEnvironment());
        app->applicationDidFinishLaunching();
        env.loop->runDue();
        // The list is set after the launch, so it has to be read later than that. The space after
        // the comma must not become part of the second name.
        env.settings->setString("no-return-window-classes", "discord, Slack");
        // The title is the same in every case, so only the window class can explain a difference.
        env.focus->setFrontmost(c.windowClass, "Chat");
        double time = 1.0;
        for (const char* source : c.presses) {
            env.loop->runUntil(time);
            if (std::string(source) == "menu") {
                env.statusMenu->actions().toggleAction();
            } else {
                env.hotkeys->press(source);
            }
            env.loop->runDue();
            time += 1.0;
        }
        // Two presses at 1.0 and 2.0 leave the time at 3.0, so the loop runs to 3.9. That is 1.9 s
        // after the stop, enough for the transcription and the paste.
        env.loop->runUntil(time + 0.9);
        ASSERT_GE(env.delivery->pastes().size(), 1u);
        EXPECT_EQ(env.delivery->pastes()[0].enterSent, c.enterExpected);
        // The log line is expected exactly where Return is held back, so a Return missing for some
        // other reason would not pass as this rule.
        EXPECT_EQ(env.events->contains("log paste enter skipped for a listed window class=" +
                                       std::string(c.windowClass)),
                  !c.enterExpected);
        app.reset();
    }
}

// A terminal gets no Return unless return-in-terminals says so, whichever key stopped the
// recording, and never a line break: each run of them becomes a space. A window nothing tells
// anything of may be one: it gets the same, whatever the setting. Other windows keep both.
TEST(RecordingFinishReturnRules, ATerminalGetsOneLineAndNoReturnUnlessTheSettingAsks) {
    struct Case {
        const char* name;
        std::optional<bool> terminal;
        std::optional<bool> returnInTerminals;
        const char* stop;
        const char* pasted;
        bool enterExpected;
        const char* withheldLine; // nullptr: none
        const char* joinedLine;   // nullptr: none
    };
    const char* forTerminal = "log paste enter skipped for a terminal class=XTerm";
    const char* forUnknown = "log paste enter skipped because nothing tells the window; it may be a terminal";
    const char* joined = "log paste line breaks joined for a terminal";
    const char* joinedUnknown = "log paste line breaks joined for a window nothing tells";
    const std::vector<Case> cases{
        {"terminal, Return stop", true, std::nullopt, "enter-stop", "touch first touch second", false,
         forTerminal, joined},
        {"terminal, F19 stop", true, std::nullopt, "f19-hotkey", "touch first touch second", false, nullptr,
         joined},
        {"terminal, setting false", true, false, "carbon-hotkey", "touch first touch second", false,
         forTerminal, joined},
        {"terminal, setting true", true, true, "enter-stop", "touch first touch second", true, nullptr,
         joined},
        {"unknown window", std::nullopt, true, "enter-stop", "touch first touch second", false, forUnknown,
         joinedUnknown},
        {"editor", false, std::nullopt, "enter-stop", "touch first\n\ntouch second", true, nullptr, nullptr},
        {"editor, F19 stop", false, std::nullopt, "f19-hotkey", "touch first\n\ntouch second", false, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeEnvironment env;
        fakes::DebugLogCapture capture{env.events};
        std::shared_ptr<AppDelegate> app = AppDelegate::create(env.appEnvironment());
        app->applicationDidFinishLaunching();
        env.loop->runDue();
        if (c.returnInTerminals) {
            env.settings->setBool(ReturnRules::returnInTerminalsKey, *c.returnInTerminals);
        }
        env.transcription->setText("touch first\r\n\ntouch second");
        env.focus->setFrontmost("XTerm", "xterm");
        env.delivery->setTargetIsTerminal(c.terminal);
        env.loop->runUntil(1.0);
        env.hotkeys->press("carbon-hotkey");
        env.loop->runUntil(2.0);
        env.hotkeys->press(c.stop);
        env.loop->runUntil(6.0);
        ASSERT_EQ(env.delivery->pastes().size(), 1u);
        EXPECT_EQ(env.delivery->pastes()[0].text, c.pasted);
        EXPECT_EQ(env.delivery->pastes()[0].enterSent, c.enterExpected);
        for (const char* line : {forTerminal, forUnknown}) {
            EXPECT_EQ(env.events->contains(line), c.withheldLine == line) << line;
        }
        for (const char* line : {joined, joinedUnknown}) {
            EXPECT_EQ(env.events->contains(line), c.joinedLine == line) << line;
        }
        app.reset();
    }
}

} // namespace
} // namespace sorvane::testing
