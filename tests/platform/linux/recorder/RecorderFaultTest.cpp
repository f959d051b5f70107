// The recorder against private sound servers the test starts and kills itself.

#include "RecorderTestSupport.h"
#include "core/audio/AudioActivityAnalyzer.h"
#include "fakes/LogCapture.h"
#include "platform/linux/recorder/RecorderController.h"
#include "platform/linux/recorder/RecorderError.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// Allows more time than a check against a running shared server would need, because a test here
// waits for the loss of a server to be noticed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

double capturedSeconds(const RecorderController& recorder) {
    return static_cast<double>(recorder.capturedFrameCount()) / RecorderController::sampleRate;
}

// Only TMPDIR is set for each test. The tests set PULSE_SERVER themselves, after starting a server
// and before starting a recording, and `environment` restores both variables at the end.
class RecorderFaultTest : public ::testing::Test {
protected:
    void SetUp() override { environment.set("TMPDIR", temporary.path().string()); }

    test::TemporaryFolder temporary;
    test::ScopedEnvironment environment;
    fakes::LogCapture log;
};

TEST_F(RecorderFaultTest, ServerWithoutAnyInputIsNoAudioSource) {
    // Without a sink there is no monitor either, so this server runs and answers but offers
    // nothing to record from.
    test::PrivatePulseServer server(test::PrivatePulseServer::Devices::none);
    environment.set("PULSE_SERVER", server.address());
    RecorderController recorder;
    try {
        recorder.startRecording();
        FAIL() << "recording started without a source";
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.kind(), RecorderError::Kind::noAudioSource);
        EXPECT_STREQ(e.what(), "no audio source: the sound server has no input device");
    }
    // A failed first start must leave neither a current path nor an empty file behind.
    EXPECT_EQ(recorder.currentURL(), std::nullopt);
    EXPECT_TRUE(test::recordingFiles(temporary).empty());
}

// The server dies mid-recording: capture ends with a log line, the meters fall to silence, the
// stop still finishes a readable file holding what was captured, and the next start fails
// cleanly while keeping the last file.
TEST_F(RecorderFaultTest, ServerKilledMidRecordingLeavesAReadableFileOfWhatWasCaptured) {
    test::PrivatePulseServer server(test::PrivatePulseServer::Devices::nullSink);
    environment.set("PULSE_SERVER", server.address());
    // Optional so that the player can be destroyed in mid-test, after its server is gone. It is
    // declared after the server, so on an early return it still disconnects first.
    std::optional<test::TonePlayer> player;
    player.emplace(1000.0, server.address());
    player->setAmplitude(0.25f);
    std::this_thread::sleep_for(300ms);

    RecorderController recorder;
    const auto url = recorder.startRecording();
    ASSERT_TRUE(eventually([&] { return capturedSeconds(recorder) >= 0.6; }));
    server.kill();
    // The loss reaches the recorder asynchronously, hence the wait. The frame count is read only
    // after this, when no more audio can arrive.
    ASSERT_TRUE(eventually([&] { return recorder.interruptionReason().has_value(); }))
        << "the recorder did not notice the server going away";
    EXPECT_NE(recorder.interruptionReason()->find("sound server went away"), std::string::npos)
        << *recorder.interruptionReason();
    const std::int64_t capturedAtLoss = recorder.capturedFrameCount();
    // An interruption does not end the recording by itself. It stays open, with silent meters,
    // until the caller stops it.
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.currentMeters()->averagePower, -160.0f);
    EXPECT_EQ(recorder.currentMeters()->peakPower, -160.0f);
    EXPECT_TRUE(log.find({"recorder interrupted url=" + url.string(), "reason=the sound server went away"}));
    player.reset();

    EXPECT_EQ(recorder.stopRecording(), url);
    EXPECT_EQ(recorder.capturedFrameCount(), capturedAtLoss);
    // The reason survives the stop, so a caller can still ask afterwards why the recording is
    // short.
    EXPECT_TRUE(recorder.interruptionReason().has_value());
    EXPECT_TRUE(log.find({"recorder finished url=" + url.string(), "interrupted=true"}));

    const test::AudioProbe probe = test::probeAudioFile(url);
    EXPECT_EQ(probe.codecName, "aac");
    // What was captured up to the loss is in the file to the sample, with no silence added for the
    // time after it.
    EXPECT_EQ(probe.durationTs, capturedAtLoss);
    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(url);
    EXPECT_GE(summary.durationSeconds, 0.6);
    // The expected level is -15.05 dB. A stretch of silence as long as the tone would lower it by
    // 3 dB and fail the check.
    EXPECT_NEAR(summary.rmsDBFS, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 1.0) << "the tone is in the file";

    try {
        recorder.startRecording();
        FAIL() << "recording started without a server";
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.kind(), RecorderError::Kind::noSoundServer);
    }
    EXPECT_EQ(recorder.currentURL(), url);
    // The whole folder is compared, so a stray file from the failed start would be noticed too.
    EXPECT_EQ(test::recordingFiles(temporary), std::vector<std::string>{url.filename().string()});
}

} // namespace
} // namespace sorvane
