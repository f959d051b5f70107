// The tray application on GNOME on Wayland, for real: a headless GNOME Shell (mutter with its own
// XWayland), the desktop portal with its GNOME backend, a native Wayland test window, speech played
// into the test sink and the local transcription server. Sorvane's windows and its clipboard are on
// mutter's XWayland; the paste keys go through the RemoteDesktop portal, whose consent dialog is
// answered through the accessibility bus. The desktop starts once for the whole program.

#include "DesktopTestSupport.h"
#include "GnomeDesktop.h"

#include <algorithm>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class GnomeSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!GnomeDesktop::installed()) {
            return;
        }
        try {
            desktop = new GnomeDesktop();
        } catch (const std::exception& error) {
            desktopProblem = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override {
        if (!GnomeDesktop::installed()) {
            GTEST_SKIP()
                << "GNOME Shell is not installed (apt-get install gnome-shell xdg-desktop-portal-gnome)";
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

    /// Starts Sorvane and answers the consent dialog it opens at launch.
    void startAndAnswerConsent(const std::string& answer) {
        ASSERT_TRUE(harness.start()) << harness.log();
        EXPECT_THAT(harness.log(),
                    HasSubstr("session wayland desktop=GNOME windows=xwayland clipboard=xwayland"));
        EXPECT_THAT(harness.log(), HasSubstr("paste=remote-desktop-portal"));
        ASSERT_TRUE(desktop->answerConsent(answer)) << desktop->lastConsentProblem();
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

    static GnomeDesktop* desktop;
    static std::string desktopProblem;
    TrayHarness harness;
};

GnomeDesktop* GnomeSessionTest::desktop = nullptr;
std::string GnomeSessionTest::desktopProblem;

TEST_F(GnomeSessionTest, EachDictationPastesItsOwnTextOnceWithOneReturnIntoTheNativeWindow) {
    NativeWindow editor(desktop->value("WAYLAND_DISPLAY"), harness.root(), "sorvane-native-editor");
    startAndAnswerConsent("allow");
    ASSERT_TRUE(harness.waitForLog("remote desktop access granted", 15s)) << harness.log();

    dictate(1);
    const std::string first = std::string(TrayHarness::cleanedTranscript) + "\n";
    ASSERT_TRUE(editor.waitForText(first)) << editor.text() << "\n"
                                           << ::testing::PrintToString(editor.keys()) << harness.log();

    // Another answer: its own text, never the previous one again.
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

TEST_F(GnomeSessionTest, ARefusedConsentSendsNoKeyAndLeavesTheTextOnTheClipboard) {
    NativeWindow editor(desktop->value("WAYLAND_DISPLAY"), harness.root(), "sorvane-native-editor");
    startAndAnswerConsent("refuse");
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

} // namespace
} // namespace sorvane::test
