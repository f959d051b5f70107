// The tray application on GNOME on Wayland, for real: a headless GNOME Shell (mutter with its own
// XWayland), the desktop portal with its GNOME backend, a native Wayland test window, speech played
// into the test sink and the local transcription server. Sorvane's windows and its clipboard are on
// mutter's XWayland; the paste keys go through the RemoteDesktop portal, whose consent dialog is
// answered through the accessibility bus. The desktop starts once for the whole program.

#include "DesktopTestSupport.h"

#include <algorithm>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

/// sorvane-test-gnome for as long as the object lives.
class GnomeDesktop {
public:
    GnomeDesktop() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{SORVANE_TEST_GNOME, (folder_.path() / "gnome").string()});
        const std::filesystem::path envFile = folder_.path() / "gnome" / "env";
        if (!process_->waitForFile(envFile, 90s)) {
            throw std::runtime_error("GNOME Shell did not start: " + process_->stderrSoFar());
        }
        for (const std::string& line : testing::splitLines(testing::readFile(envFile))) {
            const std::size_t equals = line.find('=');
            values_[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    ~GnomeDesktop() {
        process_->sendSignal(SIGTERM);
        if (!process_->waitFor(15s)) {
            process_->sendSignal(SIGKILL);
            process_->wait();
        }
    }

    const std::string& value(const std::string& name) const { return values_.at(name); }

    /// What a program of the session needs to reach the shell, its XWayland and its bus.
    ChildProcess::EnvironmentChanges clientEnvironment() const {
        return {{"WAYLAND_DISPLAY", value("WAYLAND_DISPLAY")},
                {"DISPLAY", value("DISPLAY")},
                {"XAUTHORITY", value("XAUTHORITY")},
                {"DBUS_SESSION_BUS_ADDRESS", value("DBUS_SESSION_BUS_ADDRESS")},
                {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "GNOME"}};
    }

    /// Answers the portal's consent dialog ("allow" or "refuse") as the desktop's user would.
    bool answerConsent(const std::string& answer) const {
        std::vector<std::string> argv;
        if (::geteuid() == 0) {
            argv = {"setpriv", "--reuid=sorvane-gnome", "--regid=sorvane-gnome", "--clear-groups"};
        }
        const std::string runtime = value("RUNTIME");
        argv.insert(argv.end(),
                    {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + runtime, "XDG_RUNTIME_DIR=" + runtime,
                     "DBUS_SESSION_BUS_ADDRESS=" + value("DBUS_SESSION_BUS_ADDRESS"),
                     SORVANE_TEST_GNOME_CONSENT, answer});
        const ProcessResult result = runProcess(argv);
        if (result.exitCode != 0) {
            ADD_FAILURE() << "the consent dialog was not answered: " << result.err;
        }
        return result.exitCode == 0;
    }

    /// The CLIPBOARD as an X client of the shell's XWayland reads it.
    std::string clipboard() const {
        testing::ProcessOptions options;
        options.environment = {{"DISPLAY", value("DISPLAY")}, {"XAUTHORITY", value("XAUTHORITY")}};
        options.limit = 10s;
        const auto result = runProcess({"/usr/bin/xclip", "-selection", "clipboard", "-out"}, options);
        return result.out + result.err +
               (result.exitCode != 0 ? " exit=" + std::to_string(result.exitCode) : "");
    }

private:
    TemporaryFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::map<std::string, std::string> values_;
};

class GnomeSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists("/usr/bin/gnome-shell")) {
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
        if (!std::filesystem::exists("/usr/bin/gnome-shell")) {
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
        ASSERT_TRUE(desktop->answerConsent(answer));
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
