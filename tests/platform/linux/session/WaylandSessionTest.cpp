// The tray application in a Wayland session: a headless sway with XWayland, native Wayland test
// windows, speech played into the null sink and the local transcription server. Sorvane's windows
// run through XWayland; the paste keys go through the compositor's virtual keyboard, the focus
// through its toplevel list, the clipboard through its clipboard control.

#include "DesktopTestSupport.h"
#include "FakePortal.h"

#include <algorithm>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace sorvane::test {
namespace {

using sorvane::testing::readFile;
using sorvane::testing::splitLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class WaylandSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            compositor = new Compositor();
        } catch (const std::exception& error) {
            compositorProblem = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete compositor;
        compositor = nullptr;
    }

    void TearDown() override {
        if (harness.process() != nullptr && harness.process()->isRunning()) {
            const std::optional<ProcessResult> result = harness.stop();
            ASSERT_TRUE(result.has_value()) << "the tray application did not exit on SIGTERM";
            EXPECT_EQ(result->exitCode, 0);
        }
        EXPECT_THAT(harness.log(), Not(HasSubstr(TrayHarness::canaryKey)));
    }

    /// The tray application in the compositor's session: native windows on its socket, Sorvane's
    /// own windows on its XWayland.
    void useCompositor() {
        harness.setExtraEnvironment({{"WAYLAND_DISPLAY", compositor->waylandDisplay()},
                                     {"DISPLAY", compositor->xwaylandDisplay()},
                                     {"XDG_SESSION_TYPE", "wayland"},
                                     {"XDG_CURRENT_DESKTOP", "sway"}});
    }

    /// A Wayland session whose compositor cannot be reached: no virtual keyboard, no window list;
    /// Sorvane's windows run on the test session's display.
    void useSessionWithoutCompositor() {
        harness.setExtraEnvironment({{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", std::nullopt}});
    }

    /// After a dictation that could not be pasted: no key went out, the popup shows the text.
    void expectNothingSentAndThePopupShown() {
        ASSERT_TRUE(
            harness.waitForLog("paste skipped because Accessibility is not trusted; text kept in clipboard"))
            << harness.log();
        EXPECT_TRUE(harness.waitForLog("transcript popup show"));
        EXPECT_THAT(harness.log(), Not(HasSubstr("paste command sent")));
    }

    void dictateWithToggleCommand() {
        ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
        ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s)) << harness.log();
        SpeechPlayback speech;
        speech.finish();
        ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
    }

    // Every test fails, not skips, without the compositor.
    void SetUp() override { ASSERT_NE(compositor, nullptr) << compositorProblem; }

    static Compositor* compositor;
    static std::string compositorProblem;
    TrayHarness harness;
};

Compositor* WaylandSessionTest::compositor = nullptr;
std::string WaylandSessionTest::compositorProblem;

TEST_F(WaylandSessionTest, ToggleDictationPastesTheCleanedTextAndReturnIntoTheNativeWindow) {
    useCompositor();
    NativeWindow editor(*compositor, harness.root(), "sorvane-native-editor");
    ASSERT_TRUE(harness.start()) << harness.log();
    EXPECT_THAT(harness.log(),
                HasSubstr("session wayland desktop=sway windows=xwayland clipboard=data-control "
                          "keys=toggle-command focus=foreign-toplevel paste=virtual-keyboard"));

    dictateWithToggleCommand();
    ASSERT_TRUE(editor.waitForText(std::string(TrayHarness::cleanedTranscript) + "\n"))
        << editor.text() << "\n"
        << harness.log();
    const std::vector<std::string> keys = editor.keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Ctrl+V"), 1) << ::testing::PrintToString(keys);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Return"), 1) << ::testing::PrintToString(keys);
    EXPECT_THAT(harness.log(), HasSubstr("startRecording focusApp=Native sorvane-native-editor"));
    // Sorvane's overlay, shown meanwhile, never took the focus.
    EXPECT_THAT(harness.log(),
                HasSubstr("finishRecording focusLost=false savedApp=Native sorvane-native-editor "
                          "currentApp=Native sorvane-native-editor"));
    EXPECT_THAT(harness.log(), HasSubstr("paste command sent"));

    // The diagnostics name the same mechanisms.
    const ProcessResult diagnose = harness.run({"diagnose"});
    EXPECT_THAT(diagnose.out, HasSubstr("貼り付け: コンポジターの仮想キーボードでCtrl+Vを送ります"));
    EXPECT_THAT(diagnose.out, HasSubstr("フォーカス: ウィンドウ一覧から記録し、貼り付け前に戻します"));
}

TEST_F(WaylandSessionTest, FocusMovedToAnotherNativeWindowDuringTheRecordingComesBackBeforeThePaste) {
    useCompositor();
    NativeWindow terminal(*compositor, harness.root(), "foot");
    NativeWindow other(*compositor, harness.root(), "sorvane-native-other");
    ASSERT_TRUE(harness.start()) << harness.log();
    ASSERT_TRUE(compositor->command("[app_id=\"foot\"] focus"));
    ASSERT_TRUE(waitUntil([&] { return compositor->focusedAppID() == "foot"; }, 5s));

    ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
    ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s)) << harness.log();
    SpeechPlayback speech;
    ASSERT_TRUE(compositor->command("[app_id=\"sorvane-native-other\"] focus"));
    ASSERT_TRUE(waitUntil([&] { return compositor->focusedAppID() == "sorvane-native-other"; }, 5s));
    speech.finish();
    ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);

    ASSERT_TRUE(terminal.waitForText(std::string(TrayHarness::cleanedTranscript))) << terminal.text() << "\n"
                                                                                   << harness.log();
    EXPECT_EQ(other.text(), "");
    EXPECT_EQ(compositor->focusedAppID(), "foot");
    // The paste keys are those of the window the text goes to (a terminal: no Return), not of the
    // one that was in front when the text was ready.
    ASSERT_TRUE(harness.waitForLog("paste enter skipped for a terminal class=foot", 5s)) << harness.log();
    EXPECT_THAT(terminal.keys(), ElementsAre("Ctrl+Shift+V"));
    EXPECT_THAT(harness.log(), HasSubstr("finishRecording focusLost=true savedApp=Native foot "
                                         "currentApp=Native sorvane-native-other"));
    EXPECT_THAT(harness.log(), HasSubstr("restoreFocus app=Native foot"));
}

TEST_F(WaylandSessionTest, AnXWaylandWindowGetsThePasteThroughTheSameMechanisms) {
    useCompositor();
    NativeWindow editor(*compositor, harness.root(), "SorvaneXEditor", NativeWindow::Platform::xwayland);
    ASSERT_TRUE(harness.start()) << harness.log();

    dictateWithToggleCommand();
    ASSERT_TRUE(editor.waitForText(std::string(TrayHarness::cleanedTranscript) + "\n"))
        << editor.text() << "\n"
        << harness.log();
    EXPECT_THAT(harness.log(), HasSubstr("startRecording focusApp=Native SorvaneXEditor"));
}

TEST_F(WaylandSessionTest, TerminalsGetTheirOwnPasteKeysByTheirAppID) {
    useCompositor();
    ASSERT_TRUE(harness.start()) << harness.log();
    struct Case {
        const char* appID;
        NativeWindow::Platform platform;
        const char* pasteKeys;
    };
    const Case cases[] = {
        {"foot", NativeWindow::Platform::wayland, "Ctrl+Shift+V"},
        // xterm (under XWayland) pastes PRIMARY with Shift+Insert: the text goes there too.
        {"XTerm", NativeWindow::Platform::xwayland, "Shift+Insert"},
    };
    std::size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appID);
        ++round;
        NativeWindow terminal(*compositor, harness.root(), c.appID, c.platform);
        // The compositor has made it the active window (after the previous one closed).
        ASSERT_TRUE(waitUntil([&] { return compositor->focusedAppID() == c.appID; }, 10s));
        ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
        ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s, round)) << harness.log();
        SpeechPlayback speech;
        speech.finish();
        ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
        ASSERT_TRUE(terminal.waitForText(std::string(TrayHarness::cleanedTranscript)))
            << terminal.text() << "\n"
            << ::testing::PrintToString(terminal.keys()) << harness.log();
        ASSERT_TRUE(harness.waitForLog("overlay hide", 10s, round));
        EXPECT_THAT(terminal.keys(), ElementsAre(c.pasteKeys)) << "a terminal gets no Return";
    }
}

TEST_F(WaylandSessionTest, WithoutAPasteMechanismNothingIsSentTheTextStaysOnTheClipboardAndThePopupShowsIt) {
    // A Wayland session whose compositor cannot be reached, with no RemoteDesktop portal on the
    // bus and no /dev/uinput: Sorvane's windows still run (on the test display).
    useSessionWithoutCompositor();
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    EXPECT_THAT(harness.log(), HasSubstr("paste=none reason=no compositor connection"));
    EXPECT_THAT(harness.log(), HasSubstr("focus=none"));

    dictateWithToggleCommand();
    expectNothingSentAndThePopupShown();
    EXPECT_EQ(editor->text(), ""); // no key reached the window

    // The clipboard holds the text: the window pastes it when asked.
    editor->activate();
    keys::tap("ctrl+v");
    EXPECT_TRUE(editor->waitForText(TrayHarness::cleanedTranscript)) << editor->text();

    const ProcessResult diagnose = harness.run({"diagnose"});
    EXPECT_THAT(diagnose.out, HasSubstr("貼り付け: キーを送れません (no compositor connection"));
    EXPECT_NE(diagnose.exitCode, 0);
}

// The text goes only to the window it was dictated for, as the compositor's window list tells it:
// the answer comes 2.5 s after the stop, time enough to move on.
class WaylandDeliveryTargetTest : public WaylandSessionTest {
protected:
    void SetUp() override {
        WaylandSessionTest::SetUp();
        testing::ScriptedResponse slow =
            testing::ScriptedResponse::transcription(TrayHarness::spokenTranscript);
        slow.delay = std::chrono::milliseconds(2500);
        harness.groq().setDefaultResponse(slow);
        useCompositor();
    }

    void focus(const std::string& criteria, const std::string& appID) {
        ASSERT_TRUE(compositor->command("[" + criteria + "] focus"));
        ASSERT_TRUE(waitUntil([&] { return compositor->focusedAppID() == appID; }, 5s));
    }

    /// `sorvane toggle`, the speech with `duringRecording`, `sorvane toggle`; returns once the
    /// request has reached the server.
    void dictate(const std::function<void()>& duringRecording = [] {}) {
        ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
        ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s)) << harness.log();
        {
            SpeechPlayback speech;
            duringRecording();
            speech.finish();
        }
        ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
        ASSERT_TRUE(harness.groq().waitForRequestCount(1, 15s)) << harness.log();
    }
};

TEST_F(WaylandDeliveryTargetTest, FocusMovedAfterTheStopTheTextGoesBackToTheRecordingsWindow) {
    NativeWindow editor(*compositor, harness.root(), "sorvane-native-editor");
    NativeWindow other(*compositor, harness.root(), "sorvane-native-other");
    ASSERT_TRUE(harness.start()) << harness.log();
    focus("app_id=\"sorvane-native-editor\"", "sorvane-native-editor");
    dictate();
    focus("app_id=\"sorvane-native-other\"", "sorvane-native-other");

    ASSERT_TRUE(editor.waitForText(std::string(TrayHarness::cleanedTranscript) + "\n")) << harness.log();
    EXPECT_THAT(other.keys(), ::testing::IsEmpty());
    EXPECT_EQ(other.text(), "");
    EXPECT_THAT(harness.log(), HasSubstr("paste focusLost=true savedApp=Native sorvane-native-editor "
                                         "currentApp=Native sorvane-native-other"));
}

TEST_F(WaylandDeliveryTargetTest, TwoWindowsOfTheSameAppIDAreTwoTargets) {
    const std::string appID = "sorvane-native-term";
    NativeWindow first(*compositor, harness.root(), appID, NativeWindow::Platform::wayland, "first");
    NativeWindow second(*compositor, harness.root(), appID, NativeWindow::Platform::wayland, "second");
    ASSERT_TRUE(harness.start()) << harness.log();
    focus("title=\"Native sorvane-native-term first\"", appID);
    dictate([&] { focus("title=\"Native sorvane-native-term second\"", appID); });

    ASSERT_TRUE(first.waitForText(std::string(TrayHarness::cleanedTranscript) + "\n")) << harness.log();
    EXPECT_THAT(second.keys(), ::testing::IsEmpty());
    EXPECT_EQ(second.text(), "");
    EXPECT_THAT(harness.log(), HasSubstr("finishRecording focusLost=true"));
}

TEST_F(WaylandDeliveryTargetTest, TheRecordingsWindowClosedBeforeThePasteGetsNoKeyAnywhere) {
    NativeWindow editor(*compositor, harness.root(), "sorvane-native-editor");
    NativeWindow other(*compositor, harness.root(), "sorvane-native-other");
    ASSERT_TRUE(harness.start()) << harness.log();
    focus("app_id=\"sorvane-native-editor\"", "sorvane-native-editor");
    dictate();
    editor.close();
    focus("app_id=\"sorvane-native-other\"", "sorvane-native-other");

    ASSERT_TRUE(harness.waitForLog(
        "paste skipped because the recording's window is gone; text kept in clipboard", 15s))
        << harness.log();
    EXPECT_TRUE(harness.waitForLog("transcript popup show"));
    EXPECT_THAT(harness.log(), Not(HasSubstr("paste command sent")));
    EXPECT_THAT(other.keys(), ::testing::IsEmpty());
    EXPECT_EQ(other.text(), "");
    // The compositor's clipboard holds the text.
    const ProcessResult clipboard =
        runProcess({"wl-paste", "--no-newline"}, {{"WAYLAND_DISPLAY", compositor->waylandDisplay()}});
    EXPECT_EQ(clipboard.out, TrayHarness::cleanedTranscript);
}

// restore-clipboard=true through the compositor's clipboard control: what another client copied
// before (a text, an image larger than a pipe's buffer, a file list as either format) is the
// clipboard again, byte for byte, once the native window has read the dictated text.
TEST_F(WaylandSessionTest, TheClipboardControlGivesThePreviousClipboardBackAfterThePaste) {
    useCompositor();
    testing::writeFile(harness.root() / "config" / "Sorvane" / "settings.ini", "restore-clipboard=true\n");
    NativeWindow editor(*compositor, harness.root(), "sorvane-native-editor");
    ASSERT_TRUE(harness.start()) << harness.log();
    const ChildProcess::EnvironmentChanges wayland{{"WAYLAND_DISPLAY", compositor->waylandDisplay()},
                                                   {"DISPLAY", std::nullopt}};
    const auto paste = [&](const std::string& type) {
        return runProcess({"wl-paste", "--no-newline", "--type", type}, wayland).out;
    };
    std::string image = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 300000; ++i) {
        image.push_back(static_cast<char>((i * 7919) & 0xff));
    }
    // wl-copy offers one type at a time: each format of the file list is a copy of its own.
    const std::vector<std::pair<std::string, std::string>> copies = {
        {"text/plain;charset=utf-8", "前にコピーした文"},
        {"image/png", image},
        {"text/uri-list", "file:///tmp/a.png\r\n"},
        {"x-special/gnome-copied-files", "copy\nfile:///tmp/a.png"},
    };
    std::string expected;
    // Plain references, not a structured binding: clang 14 cannot capture one in a lambda.
    for (const auto& copy : copies) {
        const std::string& type = copy.first;
        const std::string& bytes = copy.second;
        SCOPED_TRACE(type);
        const std::filesystem::path file = harness.root() / "copied";
        testing::writeFile(file, bytes);
        ASSERT_EQ(runProcess({"/bin/sh", "-c",
                              "exec wl-copy --type '" + type + "' < '" + file.string() + "' >/dev/null 2>&1"},
                             wayland)
                      .exitCode,
                  0);
        ASSERT_TRUE(waitUntil([&] { return paste(type) == bytes; }, 10s));
        const std::size_t restored = harness.countInLog("clipboard restored");
        dictateWithToggleCommand();
        expected += std::string(TrayHarness::cleanedTranscript) + "\n";
        ASSERT_TRUE(editor.waitForText(expected)) << editor.text() << harness.log();
        ASSERT_TRUE(harness.waitForLog("clipboard restored", 10s, restored + 1)) << harness.log();
        EXPECT_TRUE(paste(type) == bytes) << type << " differs";
    }
}

// A clipboard manager (`wl-paste --watch`, as cliphist setups run it) reads every new text at
// once, before the paste keys, and the compositor names no reader: its read is not the window's.
// A window that never reads gets no previous clipboard (a password, say) a moment later; the text
// stays. A window that reads after the keys still gets the previous clipboard back.
TEST_F(WaylandSessionTest, AClipboardManagerReadingTheTextAtOnceDoesNotConfirmThePaste) {
    useCompositor();
    testing::writeFile(harness.root() / "config" / "Sorvane" / "settings.ini", "restore-clipboard=true\n");
    const ChildProcess::EnvironmentChanges wayland{{"WAYLAND_DISPLAY", compositor->waylandDisplay()},
                                                   {"DISPLAY", std::nullopt}};
    const std::filesystem::path seen = harness.root() / "manager-read.txt";
    ChildProcess manager(
        {"wl-paste", "--watch", "/bin/sh", "-c", "cat >> \"$0\"; echo >> \"$0\"", seen.string()}, wayland);
    const auto clipboard = [&] { return runProcess({"wl-paste", "--no-newline"}, wayland).out; };
    const auto copy = [&](const std::string& text) {
        const std::filesystem::path file = harness.root() / "copied";
        testing::writeFile(file, text);
        ASSERT_EQ(runProcess({"/bin/sh", "-c",
                              "exec wl-copy --type 'text/plain;charset=utf-8' < '" + file.string() +
                                  "' >/dev/null 2>&1"},
                             wayland)
                      .exitCode,
                  0);
        ASSERT_TRUE(waitUntil([&] { return clipboard() == text; }, 10s));
        ASSERT_TRUE(waitUntil([&] { return readFile(seen).find(text) != std::string::npos; }, 10s))
            << "the clipboard manager does not watch";
    };
    const std::string dictated = TrayHarness::cleanedTranscript;
    {
        copy("合言葉-7Qx");
        NativeWindow deaf(*compositor, harness.root(), "sorvane-native-deaf", NativeWindow::Platform::wayland,
                          {}, {"--paste", "no"});
        ASSERT_TRUE(harness.start()) << harness.log();
        dictateWithToggleCommand();
        ASSERT_TRUE(harness.waitForLog("clipboard not restored: paste not confirmed", 20s)) << harness.log();
        EXPECT_THAT(deaf.keys(), ::testing::Contains("Ctrl+V")) << "the chord went out";
        EXPECT_THAT(readFile(seen), HasSubstr(dictated)) << "the manager read the dictated text";
        EXPECT_THAT(harness.log(), HasSubstr("clipboard read before the chord reads="));
        EXPECT_EQ(clipboard(), dictated) << "the text stays, the previous clipboard does not come back";
        EXPECT_THAT(harness.log(), Not(HasSubstr("clipboard restored")));
    }
    {
        copy("合言葉-7Qx");
        NativeWindow editor(*compositor, harness.root(), "sorvane-native-editor");
        dictateWithToggleCommand();
        ASSERT_TRUE(editor.waitForText(dictated + "\n")) << editor.text() << harness.log();
        ASSERT_TRUE(harness.waitForLog("clipboard restored", 10s)) << harness.log();
        EXPECT_EQ(clipboard(), "合言葉-7Qx");
    }
}

TEST_F(WaylandSessionTest, TheRemoteDesktopPortalSendsThePasteKeysOnceTheUserConsented) {
    // A desktop whose compositor offers no virtual keyboard (here: none reachable) and whose
    // portal offers RemoteDesktop; consent is asked at launch and granted.
    test::FakePortal portal({"--restore-token", "rd-token-5b1e"});
    ASSERT_TRUE(portal.isReady());
    useSessionWithoutCompositor();
    ASSERT_TRUE(harness.start()) << harness.log();
    EXPECT_THAT(harness.log(),
                HasSubstr("keys=pending-global-shortcuts-portal focus=none paste=remote-desktop-portal"));
    ASSERT_TRUE(harness.waitForLog("remote desktop access granted")) << harness.log();
    EXPECT_THAT(portal.callsStartingWith("RemoteDesktop.S"),
                ElementsAre("RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=none",
                            "RemoteDesktop.Start"));

    dictateWithToggleCommand();
    ASSERT_TRUE(harness.waitForLog("paste command sent")) << harness.log();
    // Nothing tells which window has the focus (it may be a terminal): Ctrl+V, and no Return.
    EXPECT_THAT(harness.log(), HasSubstr("paste enter skipped because nothing tells the window"));
    EXPECT_THAT(portal.callsStartingWith("RemoteDesktop.Notify"),
                ElementsAre("RemoteDesktop.NotifyKeyboardKeysym 65507 1",
                            "RemoteDesktop.NotifyKeyboardKeysym 118 1",
                            "RemoteDesktop.NotifyKeyboardKeysym 118 0",
                            "RemoteDesktop.NotifyKeyboardKeysym 65507 0"));

    // The next launch hands the kept token back and has the session before its first check.
    ASSERT_TRUE(harness.stop().has_value());
    ASSERT_TRUE(harness.start()) << harness.log();
    // (The log holds the first launch's lines too.)
    ASSERT_TRUE(waitUntil(
        [&] {
            return harness.countInLog("accessibility already trusted") +
                       harness.countInLog("accessibility not trusted") +
                       harness.countInLog("accessibility pending") ==
                   2;
        },
        20s))
        << harness.log();
    EXPECT_THAT(
        portal.callsStartingWith("RemoteDesktop.SelectDevices"),
        ElementsAre("RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=none",
                    "RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=rd-token-5b1e"));
    EXPECT_EQ(harness.countInLog("accessibility already trusted"), 1u) << harness.log();
    EXPECT_THAT(harness.log(), Not(HasSubstr("rd-token-5b1e")));
    const ProcessResult diagnose = harness.run({"diagnose"});
    EXPECT_THAT(diagnose.out, HasSubstr("✅ 起動中のSorvane: 貼り付けのキーを送れます"));
    EXPECT_THAT(diagnose.out, Not(HasSubstr("rd-token-5b1e")));
}

TEST_F(WaylandSessionTest, TheGlobalShortcutsPortalStartsAndStopsTheRecording) {
    test::FakePortal portal;
    ASSERT_TRUE(portal.isReady());
    useSessionWithoutCompositor();
    ASSERT_TRUE(harness.start()) << harness.log();
    ASSERT_TRUE(harness.waitForLog("global shortcuts portal bound=true")) << harness.log();
    EXPECT_TRUE(harness.waitForLog("keys=global-shortcuts-portal\n"));
    EXPECT_EQ(harness.countInLog("keys=toggle-command"), 0u) << harness.log();
    const ProcessResult diagnose = harness.run({"diagnose"});
    EXPECT_THAT(diagnose.out, HasSubstr("✅ キー: GlobalShortcutsポータルに登録します"));
    EXPECT_THAT(diagnose.out, HasSubstr("  ✅ GlobalShortcuts (bound toggle,conversation)"));

    portal.activate("toggle");
    portal.deactivate("toggle");
    ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s)) << harness.log();
    portal.activate("toggle");
    portal.deactivate("toggle");
    ASSERT_TRUE(harness.waitForLog("finishRecording requested source=carbon-hotkey")) << harness.log();
    EXPECT_EQ(harness.countInLog("toggle source=carbon-hotkey"), 2u);
}

// A desktop whose GlobalShortcuts portal answers success and binds nothing (KDE Plasma 5.27): the
// launch says so and what to do, and diagnose does not count it as a key.
TEST_F(WaylandSessionTest, AGlobalShortcutsAnswerThatBindsNothingIsReportedAsNoKey) {
    test::FakePortal portal({"--bind-none"});
    ASSERT_TRUE(portal.isReady());
    useSessionWithoutCompositor();
    ASSERT_TRUE(harness.start()) << harness.log();
    ASSERT_TRUE(
        harness.waitForLog("global shortcuts portal bound=false the desktop answered but bound none of "
                           "toggle,conversation"))
        << harness.log();
    EXPECT_TRUE(harness.waitForLog("keys: no global shortcut in native windows; bind 'sorvane toggle'"));
    EXPECT_EQ(harness.countInLog("keys=toggle-command\n"), 1u) << harness.log();
    EXPECT_EQ(harness.countInLog("keys=global-shortcuts-portal\n"), 0u) << harness.log();
    const ProcessResult diagnose = harness.run({"diagnose"});
    EXPECT_THAT(
        diagnose.out,
        HasSubstr("⚠️ キー: ネイティブウィンドウではX11のキーが届きません"));
    EXPECT_THAT(
        diagnose.out,
        HasSubstr("  ⚠️ GlobalShortcuts: デスクトップがキーを登録しませんでした。"));
    EXPECT_THAT(diagnose.out, Not(HasSubstr("GlobalShortcutsポータルに登録します")));
}

TEST_F(WaylandSessionTest, ARefusedRemoteDesktopConsentSendsNothingAndLeavesTheTextToPasteByHand) {
    // The user takes a few seconds over the consent dialog, then declines.
    test::FakePortal portal({"--start-response", "1", "--start-delay", "4000"});
    ASSERT_TRUE(portal.isReady());
    useSessionWithoutCompositor();
    ASSERT_TRUE(harness.start()) << harness.log();
    ASSERT_TRUE(harness.waitForLog("accessibility pending: waiting for the desktop's answer"))
        << harness.log();
    // Nothing has failed while the dialog is open: no failed look at launch.
    EXPECT_THAT(harness.log(), Not(HasSubstr("overlay show state=failed")));
    const ProcessResult pending = harness.run({"diagnose"});
    EXPECT_NE(pending.exitCode, 0) << pending.out;
    EXPECT_THAT(
        pending.out,
        HasSubstr(
            "⚠️ 起動中のSorvane: キー送信の許可をデスクトップに求めています"));

    ASSERT_TRUE(harness.waitForLog("remote desktop access refused", 15s)) << harness.log();
    // What the running instance has counts: a portal on the bus is not a consent.
    const ProcessResult refused = harness.run({"diagnose"});
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_THAT(refused.out,
                HasSubstr("⚠️ 起動中のSorvane: キー送信が許可されませんでした"));
    EXPECT_THAT(refused.out, HasSubstr("(the user declined keyboard control)"));

    dictateWithToggleCommand();
    expectNothingSentAndThePopupShown();
    EXPECT_THAT(portal.callsStartingWith("RemoteDesktop.Notify"), ::testing::IsEmpty());
}

} // namespace
} // namespace sorvane::test
