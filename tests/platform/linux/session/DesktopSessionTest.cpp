// The tray application on the real desktops, on Wayland: a headless GNOME Shell (mutter with its
// own XWayland) and a headless KDE Plasma KWin, each with the desktop portal and its own backend, a
// native Wayland test window, speech played into the test sink and the local transcription server.
// Sorvane's windows are on the desktop's XWayland; the paste keys go through the RemoteDesktop
// portal (GNOME asks for consent, answered here through the accessibility bus; KDE grants the
// keyboard without asking). Each desktop starts once for its suite.

#include "DesktopTestSupport.h"
#include "HeadlessDesktop.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

template <const HeadlessDesktop::Kind& kind> class DesktopSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HeadlessDesktop::installed(kind)) {
            return;
        }
        try {
            desktop = new HeadlessDesktop(kind);
        } catch (const std::exception& error) {
            desktopProblem = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override {
        if (!HeadlessDesktop::installed(kind)) {
            GTEST_SKIP() << kind.name << " is not installed (apt-get install " << kind.packages << ")";
        }
        // Installed but not starting is a failure.
        ASSERT_NE(desktop, nullptr) << desktopProblem;
        harness.setExtraEnvironment(desktop->clientEnvironment());
    }

    void TearDown() override {
        if (harness.process() != nullptr && harness.process()->isRunning()) {
            const std::optional<ProcessResult> result = harness.stop();
            ASSERT_TRUE(result.has_value()) << "the tray application did not exit on SIGTERM";
            EXPECT_EQ(result->exitCode, 0);
        }
        EXPECT_THAT(harness.log(), Not(HasSubstr(TrayHarness::canaryKey)));
    }

    /// `sorvane toggle`, the speech, `sorvane toggle`; returns once the answer has been asked for.
    void dictate(std::size_t round) {
        ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
        ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s, round)) << harness.log();
        SpeechPlayback speech;
        speech.finish();
        ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
        ASSERT_TRUE(harness.groq().waitForRequestCount(round, 15s)) << harness.log();
    }

    /// Two dictations with different answers into `editor`: each text arrives once, never the
    /// previous one again, and without Return: nothing tells which window has the focus, and it
    /// may be a terminal.
    void dictateTwice(const NativeWindow& editor) {
        dictate(1);
        const std::string first = std::string(TrayHarness::cleanedTranscript);
        ASSERT_TRUE(editor.waitForText(first)) << editor.text() << "\n"
                                               << ::testing::PrintToString(editor.keys()) << harness.log();

        const std::string secondAnswer = "明日は雨が降るそうです。";
        harness.groq().setDefaultResponse(testing::ScriptedResponse::transcription(secondAnswer));
        dictate(2);
        ASSERT_TRUE(editor.waitForText(first + secondAnswer))
            << editor.text() << "\n"
            << ::testing::PrintToString(editor.keys()) << harness.log();
        ASSERT_TRUE(harness.waitForLog("paste command sent", 10s, 2)) << harness.log();
        EXPECT_EQ(
            harness.countInLog("paste enter skipped because nothing tells the window; it may be a terminal"),
            2u)
            << harness.log();

        const std::vector<std::string> keys = editor.keys();
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "Ctrl+V"), 2) << ::testing::PrintToString(keys);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "Return"), 0) << ::testing::PrintToString(keys);
        const ProcessResult diagnose = harness.run({"diagnose"});
        EXPECT_THAT(diagnose.out, HasSubstr("✅ 起動中のSorvane: 貼り付けのキーを送れます"));
    }

    static HeadlessDesktop* desktop;
    static std::string desktopProblem;
    TrayHarness harness;
};

template <const HeadlessDesktop::Kind& kind> HeadlessDesktop* DesktopSessionTest<kind>::desktop = nullptr;
template <const HeadlessDesktop::Kind& kind> std::string DesktopSessionTest<kind>::desktopProblem;

using GnomeSessionTest = DesktopSessionTest<HeadlessDesktop::gnome>;
using KdeSessionTest = DesktopSessionTest<HeadlessDesktop::kde>;

TEST_F(GnomeSessionTest, EachDictationPastesItsOwnTextOnceIntoTheNativeWindow) {
    NativeWindow editor(desktop->value("WAYLAND_DISPLAY"), harness.root(), "sorvane-native-editor");
    ASSERT_TRUE(harness.start()) << harness.log();
    // (The keys' part of the line depends on the portal backends installed: KDE's offers
    // GlobalShortcuts to a GNOME session too.)
    EXPECT_THAT(harness.log(),
                HasSubstr("session wayland desktop=GNOME windows=xwayland clipboard=xwayland"));
    EXPECT_THAT(harness.log(), HasSubstr("focus=none paste=remote-desktop-portal"));
    ASSERT_TRUE(desktop->answerConsent("allow")) << desktop->lastConsentProblem();
    ASSERT_TRUE(harness.waitForLog("remote desktop access granted", 15s)) << harness.log();
    dictateTwice(editor);

    // The keys: the GlobalShortcuts portal counts only once it bound them (with KDE's backend
    // installed beside GNOME's, a GNOME session has the portal, and its bind fails).
    if (harness.log().find("keys=pending-global-shortcuts-portal") != std::string::npos) {
        ASSERT_TRUE(waitUntil(
            [&] {
                return harness.countInLog("keys=global-shortcuts-portal\n") +
                           harness.countInLog("keys=toggle-command\n") ==
                       1;
            },
            15s))
            << harness.log();
    }
    const bool portalBound = harness.countInLog("keys=global-shortcuts-portal\n") == 1;
    const ProcessResult before = harness.run({"diagnose"});
    EXPECT_EQ(before.out.find("✅ キー: GlobalShortcutsポータルに登録します") != std::string::npos,
              portalBound)
        << before.out;
    if (!portalBound) {
        EXPECT_THAT(
            before.out,
            HasSubstr("⚠️ キー: ネイティブウィンドウではX11のキーが届きません。"
                      "デスクトップのショートカット設定に sorvane toggle を登録してください "
                      "(sorvane bind)"));
        // `sorvane bind` adds GNOME's custom shortcut (kept in a settings file of the test's own),
        // and diagnose names it as the key.
        ChildProcess::EnvironmentChanges environment = desktop->clientEnvironment();
        environment.emplace_back("GSETTINGS_BACKEND", "keyfile");
        harness.setExtraEnvironment(environment);
        const ProcessResult bind = harness.run({"bind"});
        ASSERT_EQ(bind.exitCode, 0) << bind.err;
        const ProcessResult after = harness.run({"diagnose"});
        EXPECT_THAT(
            after.out,
            HasSubstr("✅ キー: GNOMEのショートカット <Primary><Shift>space で sorvane toggle を実行します"));
    }
}

TEST_F(GnomeSessionTest, ARefusedConsentSendsNoKeyAndLeavesTheTextOnTheClipboard) {
    NativeWindow editor(desktop->value("WAYLAND_DISPLAY"), harness.root(), "sorvane-native-editor");
    ASSERT_TRUE(harness.start()) << harness.log();
    ASSERT_TRUE(desktop->answerConsent("refuse")) << desktop->lastConsentProblem();
    ASSERT_TRUE(harness.waitForLog("remote desktop access refused", 15s)) << harness.log();

    dictate(1);
    ASSERT_TRUE(
        harness.waitForLog("paste skipped because Accessibility is not trusted; text kept in clipboard"))
        << harness.log();
    EXPECT_TRUE(harness.waitForLog("transcript popup show"));
    EXPECT_THAT(harness.log(), Not(HasSubstr("paste command sent")));
    EXPECT_THAT(editor.keys(), IsEmpty());
    EXPECT_EQ(editor.text(), "");
    EXPECT_EQ(desktop->clipboard(), TrayHarness::cleanedTranscript) << harness.log();

    const ProcessResult diagnose = harness.run({"diagnose"});
    EXPECT_NE(diagnose.exitCode, 0) << diagnose.out;
    EXPECT_THAT(diagnose.out,
                HasSubstr("⚠️ 起動中のSorvane: キー送信が許可されませんでした"));
    EXPECT_THAT(diagnose.out, HasSubstr("(the user declined keyboard control)"));
}

// KDE Plasma 5.27: the compositor offers clipboard control, and its portal grants the keyboard
// without a dialog.
TEST_F(KdeSessionTest, EachDictationPastesItsOwnTextOnceIntoTheNativeWindow) {
    NativeWindow editor(desktop->value("WAYLAND_DISPLAY"), harness.root(), "sorvane-native-editor");
    ASSERT_TRUE(harness.start()) << harness.log();
    EXPECT_THAT(harness.log(),
                HasSubstr("session wayland desktop=KDE windows=xwayland clipboard=data-control"));
    EXPECT_THAT(harness.log(), HasSubstr("paste=remote-desktop-portal"));
    // Its GlobalShortcuts portal answers without binding a key: no key is claimed.
    EXPECT_TRUE(harness.waitForLog("keys=toggle-command\n", 15s)) << harness.log();
    EXPECT_THAT(harness.log(), Not(HasSubstr("keys=global-shortcuts-portal\n")));
    ASSERT_TRUE(harness.waitForLog("remote desktop access granted", 15s)) << harness.log();
    dictateTwice(editor);
}

// KDE Plasma 5.27's GlobalShortcuts portal binds nothing: `sorvane bind`, run by the desktop's
// user, makes a command shortcut in kglobalaccel (inside KWin), and Ctrl+Shift+Space pressed on
// the desktop runs `sorvane toggle` of the program that was bound: here one installed in a folder
// whose name a shell would take apart, seen by a stand-in for the running instance.
TEST_F(KdeSessionTest, SorvaneBindMakesAGlobalShortcutWhoseKeyRunsSorvaneToggle) {
    TemporaryFolder install;
    const std::filesystem::path folder = install.path() / "it's $(touch pwned) dir";
    std::filesystem::create_directories(folder);
    for (const std::filesystem::path program : {SORVANE_BINARY, SORVANE_APP_BINARY}) {
        std::filesystem::copy_file(program, folder / program.filename());
    }
    // The desktop's user runs it.
    std::filesystem::permissions(
        install.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                            std::filesystem::perms::others_exec);
    const std::string sorvane = (folder / "sorvane").string();
    const std::filesystem::path runtime = desktop->value("RUNTIME");
    const std::filesystem::path entry = runtime / "data" / "applications" / "sorvane-toggle.desktop";

    // kglobalaccel's methods, as any client of the session bus calls them.
    const auto kglobalaccel = [&](const std::string& method, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"gdbus",
                                      "call",
                                      "--session",
                                      "--dest",
                                      "org.kde.kglobalaccel",
                                      "--object-path",
                                      "/kglobalaccel",
                                      "--method",
                                      "org.kde.KGlobalAccel." + method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProcessResult result =
            runProcess(argv, {{"DBUS_SESSION_BUS_ADDRESS", desktop->value("DBUS_SESSION_BUS_ADDRESS")}});
        EXPECT_EQ(result.exitCode, 0) << method << ": " << result.err;
        return result.out;
    };
    const std::string ctrlShiftSpace = "([" + std::to_string(0x04000000 | 0x02000000 | 0x20) + ", 0, 0, 0],)";

    // While another action has Ctrl+Shift+Space, it keeps it: the entry is added without a key.
    const std::string expose = "['kwin', 'Expose', 'KWin', 'Toggle Present Windows (Current desktop)']";
    std::string exposeKeys = kglobalaccel("shortcutKeys", {expose}); // "([([…],)],)\n"
    ASSERT_GE(exposeKeys.size(), 4u);
    exposeKeys = exposeKeys.substr(1, exposeKeys.rfind(",)") - 1);
    kglobalaccel("setForeignShortcutKeys", {expose, "[" + ctrlShiftSpace + "]"});
    const ProcessResult taken = runProcess(desktop->asDesktopUser({sorvane, "bind"}));
    EXPECT_EQ(taken.exitCode, 1) << taken.out << taken.err;
    EXPECT_THAT(taken.err,
                HasSubstr("Ctrl+Shift+Space is already the KDE Plasma shortcut of \"Toggle Present "
                          "Windows (Current desktop)\" (KWin), which was left as it"));
    EXPECT_THAT(kglobalaccel("shortcutKeys", {expose}), HasSubstr(ctrlShiftSpace));
    kglobalaccel("setForeignShortcutKeys", {expose, exposeKeys});

    // Once the key is free, the entry gets it.
    const ProcessResult first = runProcess(desktop->asDesktopUser({sorvane, "bind"}));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("Added the KDE Plasma global shortcut Ctrl+Shift+Space to run: "));
    const std::string written = testing::readFile(entry);
    ASSERT_THAT(written, HasSubstr("X-KDE-GlobalAccel-CommandShortcut=true"));
    EXPECT_THAT(kglobalaccel("globalShortcutsByKey", {ctrlShiftSpace, "(0,)"}),
                HasSubstr("[('_launch', 'Sorvane: start or stop dictation', 'sorvane-toggle.desktop'"));
    // The service keeps it for the next session (Plasma 5's layout of kglobalshortcutsrc).
    const std::filesystem::path kept = runtime / "config" / "kglobalshortcutsrc";
    EXPECT_TRUE(waitUntil(
        [&] {
            return testing::readFile(kept).find(
                       "[sorvane-toggle.desktop]\n_k_friendly_name=Sorvane: start or "
                       "stop dictation\n_launch=Ctrl+Shift+Space,none,") != std::string::npos;
        },
        10s))
        << testing::readFile(kept);

    // Run again, it finds its shortcut and changes nothing.
    const ProcessResult second = runProcess(desktop->asDesktopUser({sorvane, "bind"}));
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("A KDE Plasma global shortcut (Ctrl+Shift+Space) already runs: "));
    EXPECT_THAT(second.out, HasSubstr("Nothing was changed."));
    EXPECT_EQ(testing::readFile(entry), written);

    // Diagnose names the shortcut as the key that works (the portal binds nothing here).
    const ProcessResult diagnose = runProcess(desktop->asDesktopUser({sorvane, "diagnose"}));
    EXPECT_THAT(
        diagnose.out,
        HasSubstr("✅ キー: KDE Plasmaのショートカット Ctrl+Shift+Space で sorvane toggle を実行します"));

    // The key, pressed on the desktop, runs the bound program's `sorvane toggle`.
    const std::filesystem::path requests = runtime / "toggle-requests";
    ChildProcess witness(desktop->asDesktopUser(
        {desktop->runnableCopy(SORVANE_TEST_TOGGLE_WITNESS), runtime.string(), requests.string()}));
    ASSERT_TRUE(witness.waitForFile(runtime / "Sorvane" / "toggle.sock")) << witness.stderrSoFar();
    // (The system's Python, which has the GObject bindings.)
    const ProcessResult keys =
        runProcess({SORVANE_TEST_PORTAL_KEYS, "29", "42", "57"},
                   {{"DBUS_SESSION_BUS_ADDRESS", desktop->value("DBUS_SESSION_BUS_ADDRESS")},
                    {"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(keys.exitCode, 0) << keys.err;
    EXPECT_TRUE(waitUntil([&] { return testing::readFile(requests) == "toggle carbon-hotkey\n"; }, 10s))
        << "requests: " << testing::readFile(requests) << witness.stderrSoFar();
    witness.sendSignal(SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(install.path() / "pwned"));
}

} // namespace
} // namespace sorvane::test
