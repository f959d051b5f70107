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

    /// Two dictations with different answers into `editor`: each text arrives once, with one
    /// Return, never the previous one again.
    void dictateTwice(const NativeWindow& editor) {
        dictate(1);
        const std::string first = std::string(TrayHarness::cleanedTranscript) + "\n";
        ASSERT_TRUE(editor.waitForText(first)) << editor.text() << "\n"
                                               << ::testing::PrintToString(editor.keys()) << harness.log();

        const std::string secondAnswer = "明日は雨が降るそうです。";
        harness.groq().setDefaultResponse(testing::ScriptedResponse::transcription(secondAnswer));
        dictate(2);
        ASSERT_TRUE(editor.waitForText(first + secondAnswer + "\n"))
            << editor.text() << "\n"
            << ::testing::PrintToString(editor.keys()) << harness.log();
        ASSERT_TRUE(harness.waitForLog("paste command sent", 10s, 2)) << harness.log();

        const std::vector<std::string> keys = editor.keys();
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "Ctrl+V"), 2) << ::testing::PrintToString(keys);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "Return"), 2) << ::testing::PrintToString(keys);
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

TEST_F(GnomeSessionTest, EachDictationPastesItsOwnTextOnceWithOneReturnIntoTheNativeWindow) {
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
TEST_F(KdeSessionTest, EachDictationPastesItsOwnTextOnceWithOneReturnIntoTheNativeWindow) {
    NativeWindow editor(desktop->value("WAYLAND_DISPLAY"), harness.root(), "sorvane-native-editor");
    ASSERT_TRUE(harness.start()) << harness.log();
    EXPECT_THAT(harness.log(),
                HasSubstr("session wayland desktop=KDE windows=xwayland clipboard=data-control"));
    EXPECT_THAT(harness.log(), HasSubstr("paste=remote-desktop-portal"));
    ASSERT_TRUE(harness.waitForLog("remote desktop access granted", 15s)) << harness.log();
    dictateTwice(editor);
}

} // namespace
} // namespace sorvane::test
