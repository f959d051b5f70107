// Where a dictation's text may go, end to end on the test display: only into the window it was
// dictated for, with Return only after a paste there, or nowhere — then it waits on the clipboard
// and in the popup. Real key events, test windows that report every key they get, and a local
// server that answers after a delay long enough for the user to move on.

#include "DesktopTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

/// Long enough to move the focus or close a window while the text is being processed.
constexpr auto serverDelay = std::chrono::milliseconds(2500);

class DeliveryTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ScriptedResponse slow =
            testing::ScriptedResponse::transcription(TrayHarness::spokenTranscript);
        slow.delay = serverDelay;
        harness.groq().setDefaultResponse(slow);
    }

    void TearDown() override {
        if (harness.process() != nullptr && harness.process()->isRunning()) {
            const std::optional<ProcessResult> result = harness.stop();
            ASSERT_TRUE(result.has_value()) << "the tray application did not exit on SIGTERM";
            EXPECT_EQ(result->exitCode, 0);
        }
        EXPECT_THAT(harness.log(), Not(HasSubstr(TrayHarness::canaryKey)));
    }

    /// Ctrl+Shift+Space, the speech, `duringRecording`, Ctrl+Shift+Space; returns once the
    /// request has reached the server (the text is being processed then).
    void dictate(const std::function<void()>& duringRecording = [] {}) {
        const std::size_t requests = harness.groq().requestCount();
        keys::tap("ctrl+shift+space");
        ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s)) << harness.log();
        {
            SpeechPlayback speech;
            duringRecording();
            speech.finish();
        }
        keys::tap("ctrl+shift+space");
        ASSERT_TRUE(harness.groq().waitForRequestCount(requests + 1, 15s)) << harness.log();
    }

    /// The text withheld for `reason`: no paste keys went out, the popup shows the text, and the
    /// clipboard holds it (pasted by hand into `witness`).
    void expectKeptUndelivered(const std::string& reason, TestWindow& witness) {
        ASSERT_TRUE(harness.waitForLog("paste skipped because " + reason + "; text kept in clipboard", 15s))
            << harness.log();
        EXPECT_TRUE(harness.waitForLog("transcript popup show"));
        EXPECT_THAT(harness.log(), Not(HasSubstr("paste command sent")));
        EXPECT_THAT(witness.keys(), IsEmpty());
        // The recording is kept where the user finds it, not in the temporary folder.
        EXPECT_TRUE(waitUntil([&] { return harness.recordingFiles().empty(); }, 5s));
        const std::filesystem::path kept = harness.root() / "data" / "Sorvane" / "history";
        EXPECT_TRUE(waitUntil(
            [&] {
                std::error_code error;
                return std::filesystem::exists(kept / "history.jsonl", error) && !error;
            },
            5s))
            << harness.log();
        witness.activate();
        keys::tap("ctrl+v");
        EXPECT_TRUE(witness.waitForText(TrayHarness::cleanedTranscript)) << witness.text();
    }

    TrayHarness harness;
};

TEST_F(DeliveryTargetTest, FocusMovedAfterTheStopTheTextAndReturnGoBackToTheRecordingsWindow) {
    auto editor = harness.openWindow("SorvaneEditor");
    auto other = harness.openWindow("SorvaneOther");
    editor->activate();
    ASSERT_TRUE(harness.start()) << harness.log();
    dictate();
    other->activate(); // the user moves on while the answer is on its way

    ASSERT_TRUE(editor->waitForText(std::string(TrayHarness::cleanedTranscript) + "\n")) << harness.log();
    EXPECT_THAT(other->keys(), IsEmpty());
    EXPECT_EQ(other->text(), "");
    EXPECT_THAT(harness.log(), HasSubstr("finishRecording focusLost=false"));
    EXPECT_THAT(harness.log(), HasSubstr("paste focusLost=true"));
    EXPECT_TRUE(harness.waitForLog("transcript popup show"));
}

TEST_F(DeliveryTargetTest, TwoWindowsOfTheSameClassAreTwoTargets) {
    auto first = harness.openWindow("SorvaneTerm", "first");
    auto second = harness.openWindow("SorvaneTerm", "second");
    first->activate();
    ASSERT_TRUE(harness.start()) << harness.log();
    dictate([&] { second->activate(); });

    ASSERT_TRUE(first->waitForText(std::string(TrayHarness::cleanedTranscript) + "\n")) << harness.log();
    EXPECT_THAT(second->keys(), IsEmpty());
    EXPECT_EQ(second->text(), "");
    EXPECT_THAT(harness.log(), HasSubstr("finishRecording focusLost=true"));
}

TEST_F(DeliveryTargetTest, TheRecordingsWindowClosedBeforeThePasteGetsNoKeyAnywhere) {
    auto editor = harness.openWindow("SorvaneEditor");
    auto other = harness.openWindow("SorvaneOther");
    editor->activate();
    ASSERT_TRUE(harness.start()) << harness.log();
    dictate();
    editor->close();
    other->activate();

    expectKeptUndelivered("the recording's window is gone", *other);
    EXPECT_THAT(harness.log(), HasSubstr("failed reason=window-gone"));
    EXPECT_THAT(editor->keys(), IsEmpty());
}

// The key setup dialog open and focused when the dictation starts: the sentence never reaches its
// field, Return never presses "保存", nothing is stored in the keyring.
TEST_F(DeliveryTargetTest, ARecordingStartedInTheKeyDialogSendsItNoKey) {
    auto other = harness.openWindow("SorvaneOther");
    // No key yet: the onboarding offers itself; "キーを貼り付け" opens the setup dialog.
    const std::filesystem::path secrets = harness.root() / "data" / "Sorvane" / "secrets.env";
    std::filesystem::remove(secrets);
    ASSERT_TRUE(harness.start()) << harness.log();
    // Nor one in the keyring (an earlier test's).
    runProcess({"secret-tool", "clear", "account", "groq-api-key"});
    const auto sorvaneInFront = [] {
        const ProcessResult active = runProcess({"xdotool", "getactivewindow"});
        if (active.exitCode != 0) {
            return false;
        }
        const ProcessResult wmClass =
            runProcess({"xprop", "-id", active.out.substr(0, active.out.find('\n')), "WM_CLASS"});
        return wmClass.out.find("\"Sorvane\"") != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(sorvaneInFront, 10s)) << "the onboarding did not show";
    std::this_thread::sleep_for(300ms); // its buttons take the keyboard once shown
    keys::tap("Tab");
    keys::tap("space");
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(sorvaneInFront()) << "the setup dialog did not show";
    // The key arrives meanwhile (a secrets file written by hand), so the dictation is transcribed.
    testing::writeFile(secrets, std::string("GROQ_API_KEY=") + TrayHarness::canaryKey + "\n");
    ::chmod(secrets.c_str(), 0600);
    const auto keyringItem = [] {
        return runProcess({"secret-tool", "lookup", "account", "groq-api-key"}).out;
    };
    const std::string storedBefore = keyringItem();

    dictate();
    expectKeptUndelivered("the recording started in a Sorvane window", *other);
    EXPECT_THAT(harness.log(), Not(HasSubstr("saved Groq API key")));
    EXPECT_EQ(keyringItem(), storedBefore);
}

} // namespace
} // namespace sorvane::test
