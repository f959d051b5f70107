// The recorder against the shared test sound server: the test plays into the null sink
// `sorvane_test_sink`, whose monitor feeds the default source the recorder captures.

#include "AllocationCounter.h"
#include "RecorderTestSupport.h"
#include "core/audio/AudioActivityAnalyzer.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
#include "core/util/UUID.h"
#include "fakes/LogCapture.h"
#include "platform/linux/recorder/RecorderController.h"
#include "platform/linux/recorder/RecorderError.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// An AAC frame holds 1024 samples, so at 16 kHz this is 0.064 s. It is the tolerance where a
// decoded file's length is compared with the captured time.
constexpr double oneAacFrame = 1024.0 / RecorderController::sampleRate;
constexpr float toneAmplitude = 0.25f;
const double tonePeakDBFS = 20.0 * std::log10(toneAmplitude);                 // -12.04
// The RMS of a sine is its peak divided by the square root of two, which puts it 3.01 dB below the
// peak: -12.04 becomes -15.05.
const double toneRmsDBFS = 20.0 * std::log10(toneAmplitude / std::sqrt(2.0)); // -15.05

/// Polls `condition` every 1/24 s until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is evaluated at least once, and a condition
    // that came true during the last sleep still counts even if the limit has passed meanwhile.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(42ms);
    }
    return true;
}

// Counts captured frames rather than wall time, so a wait on it is not fooled by a slow start of
// the capture. The cast to double keeps fractions: 3200 frames give 0.2 s, not 0.
double capturedSeconds(const RecorderController& recorder) {
    return static_cast<double>(recorder.capturedFrameCount()) / RecorderController::sampleRate;
}

/// One player for the whole process (see TonePlayer); each test starts it on silence.
test::TonePlayer& sharedPlayer() {
    // Built when the first fixture of this process is constructed and kept until the process
    // exits, so the wait for a punctual sink in its constructor is paid only once.
    static test::TonePlayer player(1000.0);
    return player;
}

class RecorderControllerPulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.set("TMPDIR", temporary.path().string());
        player.setAmplitude(0.0f);
        // The player reads the amplitude once per 5 ms chunk and has about 100 ms queued in the
        // server, so the old tone can sound on for a while after the amplitude is set to zero.
        std::this_thread::sleep_for(300ms); // a tone of the previous test drains out of the sink
    }
    void TearDown() override { player.setAmplitude(0.0f); }

    /// Records until `seconds` of audio have been captured.
    std::filesystem::path recordFor(RecorderController& recorder, double seconds) {
        const std::filesystem::path url = recorder.startRecording();
        // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that returns a path. After a timeout the recording is therefore still stopped
        // and its path returned.
        EXPECT_TRUE(eventually([&] { return capturedSeconds(recorder) >= seconds; }));
        const auto stopped = recorder.stopRecording();
        EXPECT_EQ(stopped, url);
        return url;
    }

    // Members are destroyed in reverse order, so `environment` puts TMPDIR back before this folder
    // goes away. Keep the folder declared ahead of it.
    test::TemporaryFolder temporary;
    test::ScopedEnvironment environment;
    fakes::LogCapture log;
    test::TonePlayer& player = sharedPlayer();
};

TEST_F(RecorderControllerPulseTest, RecordingFileIsNamedByUUIDAndPrivate) {
    RecorderController recorder;
    const std::filesystem::path url = recorder.startRecording();
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.currentURL(), url);

    EXPECT_EQ(url.parent_path(), temporary.path());
    // "Sorvane-" + the UUID in its canonical form (upper-case hex, 8-4-4-4-12) + ".m4a".
    const std::string name = url.filename().string();
    // Fatal because the substr calls below use fixed offsets and would throw on a shorter name.
    // The extension starts at 8 + 36 = 44.
    ASSERT_EQ(name.size(), 8u + 36u + 4u) << name;
    EXPECT_EQ(name.substr(0, 8), "Sorvane-");
    EXPECT_EQ(name.substr(44), ".m4a");
    const std::optional<UUID> uuid = UUID::parse(name.substr(8, 36));
    ASSERT_TRUE(uuid.has_value()) << name;
    EXPECT_EQ(uuid->uuidString(), name.substr(8, 36)) << "not the canonical upper-case form";

    struct stat info {};
    // lstat does not follow links, so a symbolic link at this path would fail the regular-file
    // check instead of passing for its target.
    ASSERT_EQ(::lstat(url.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so the comparison
    // also rejects those and not just group or other access.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    recorder.stopRecording();
    // Read again after the stop, because finishing the file must not loosen the mode it was
    // created with.
    ASSERT_EQ(::lstat(url.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(log.find({"recorder started url=" + url.string(), "source=sorvane_test_mic"}));
    EXPECT_TRUE(log.find({"recorder finished url=" + url.string(), "interrupted=false"}));
}

TEST_F(RecorderControllerPulseTest, TwoRecordingsGetTwoFiles) {
    RecorderController recorder;
    const auto first = recordFor(recorder, 0.2);
    const auto second = recordFor(recorder, 0.2);
    EXPECT_NE(first, second);
    EXPECT_EQ(recorder.currentURL(), second);
    // Counting the folder's entries also shows that neither recording left a second, partial file
    // beside the finished one.
    EXPECT_EQ(test::recordingFiles(temporary).size(), 2u);
    for (const auto& file : {first, second}) {
        EXPECT_EQ(test::probeAudioFile(file).codecName, "aac") << file;
    }
}

TEST_F(RecorderControllerPulseTest, SecondStopReturnsTheSameUnchangedFile) {
    RecorderController recorder;
    const auto url = recordFor(recorder, 0.3);
    const auto size = std::filesystem::file_size(url);
    const auto captured = recorder.capturedFrameCount();
    // Stopping an idle recorder is a repeatable no-op that returns the last path. The unchanged
    // size and frame count below show that the file is not finished a second time.
    EXPECT_EQ(recorder.stopRecording(), url);
    EXPECT_EQ(recorder.stopRecording(), url);
    EXPECT_EQ(recorder.currentURL(), url);
    EXPECT_EQ(std::filesystem::file_size(url), size);
    EXPECT_EQ(recorder.capturedFrameCount(), captured);
    // Once stopped there is no reading at all, which differs from silence during a recording,
    // where a reading at -160 is returned.
    EXPECT_EQ(recorder.currentMeters(), std::nullopt);
    EXPECT_FALSE(recorder.isRecording());
}

TEST_F(RecorderControllerPulseTest, FileIsMonoAac16kHzAndLastsTheCapturedTime) {
    RecorderController recorder;
    const auto started = std::chrono::steady_clock::now();
    const auto url = recorder.startRecording();
    std::this_thread::sleep_for(1500ms);
    // Taken before the stop so that the time spent finishing the file is not counted. `started` is
    // taken before the start, so opening the source does count, and it is part of what the 0.25 s
    // tolerance below has to absorb.
    const auto stopping = std::chrono::steady_clock::now();
    recorder.stopRecording();
    const double elapsed = std::chrono::duration<double>(stopping - started).count();

    const test::AudioProbe probe = test::probeAudioFile(url);
    EXPECT_EQ(probe.codecName, "aac");
    EXPECT_EQ(probe.profile, "LC");
    EXPECT_EQ(probe.sampleRate, 16000);
    EXPECT_EQ(probe.channels, 1);
    // Every captured sample is in the file, and nothing else: exact to the sample.
    EXPECT_EQ(probe.durationTs, recorder.capturedFrameCount());
    // What was captured is the time the recording ran (less the capture latency): no audio lost
    // or doubled on the way.
    EXPECT_NEAR(capturedSeconds(recorder), elapsed, 0.25);

    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(url);
    EXPECT_NEAR(summary.durationSeconds, capturedSeconds(recorder), oneAacFrame);
}

/// Keeps the body of the one request it is sent and answers with a text.
class CapturingHTTPClient final : public HTTPClient {
public:
    // Keeps a reference, so the caller's string must outlive this client. In the test below the
    // string is declared before the provider that owns the client.
    explicit CapturingHTTPClient(std::string& body) : body_(body) {}
    HTTPResponse send(const std::string&, const std::string&, const HTTPHeaders&,
                      const std::string& body) override {
        body_ = body;
        return {200, R"({"text":"ok"})"};
    }

private:
    std::string& body_;
};

// The format is asked at every start (the setting upload-format can change between recordings);
// it names the file, decides its encoding, and so the file part of the transcription request.
TEST_F(RecorderControllerPulseTest, EachRecordingIsMadeInTheFormatAskedAtItsStart) {
    const struct {
        UploadFormat format;
        const char* extension;
        const char* codec;
        const char* filePart;
    } recordings[] = {
        {UploadFormat::opus, ".ogg", "opus", "filename=\"audio.ogg\"\r\nContent-Type: audio/ogg\r\n"},
        {UploadFormat::flac, ".flac", "flac", "filename=\"audio.flac\"\r\nContent-Type: audio/flac\r\n"},
        {UploadFormat::m4a, ".m4a", "aac", "filename=\"audio.m4a\"\r\nContent-Type: audio/m4a\r\n"},
    };
    // The lambda captures this index by reference, so advancing the loop is what changes the
    // format between recordings. It must stay below the array size whenever a recording is
    // started, and after the loop it no longer does.
    std::size_t next = 0;
    RecorderController recorder([&] { return recordings[next].format; });
    player.setAmplitude(toneAmplitude);
    for (; next < std::size(recordings); ++next) {
        const auto& r = recordings[next];
        SCOPED_TRACE(r.extension);
        const auto url = recordFor(recorder, 0.5);
        EXPECT_EQ(url.extension(), r.extension);
        EXPECT_TRUE(log.find({"recorder started", url.string(),
                              std::string("format=") + std::string(namesOf(r.format).setting)}));
        const test::AudioProbe probe = test::probeAudioFile(url);
        EXPECT_EQ(probe.codecName, r.codec);
        EXPECT_EQ(probe.channels, 1);
        const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(url);
        // One millisecond is 16 frames at 16 kHz, far less than the 1024 samples of an AAC frame,
        // so padding counted as audio would normally show up here.
        EXPECT_NEAR(summary.durationSeconds, capturedSeconds(recorder), 0.001);
        EXPECT_NEAR(summary.rmsDBFS, toneRmsDBFS, 1.0);

        std::string body;
        // The client passed in answers by itself and opens no connection, so the loopback endpoint
        // only fills the parameter and nothing has to listen there.
        GroqTranscriptionProvider provider(std::nullopt, std::make_unique<CapturingHTTPClient>(body),
                                           GroqTranscriptionProvider::Endpoint{"http://127.0.0.1:9/x"});
        provider.setSegmentFilterEnabled(false);
        EXPECT_EQ(provider.transcribe(url, "ja"), "ok");
        // Name and content type are matched as one string because they must stand next to each
        // other in the same part header. Only the first 600 bytes are printed on failure, as
        // binary audio follows.
        EXPECT_NE(body.find(r.filePart), std::string::npos) << body.substr(0, 600);
    }
}

TEST_F(RecorderControllerPulseTest, ToneComesBackAtItsLevelInMetersAndFile) {
    player.setAmplitude(toneAmplitude);
    std::this_thread::sleep_for(300ms); // the whole recording lies inside the tone
    RecorderController recorder;
    const auto url = recorder.startRecording();
    // Waits until audio has really arrived, so that the first meter reading below is taken from
    // captured tone and not from an empty window.
    ASSERT_TRUE(eventually([&] { return capturedSeconds(recorder) >= 0.2; }));
    for (int tick = 0; tick < 24; ++tick) { // one second of the overlay's polling
        const std::optional<MeterReading> meters = recorder.currentMeters();
        // Fatal because the readings below dereference the optional.
        ASSERT_TRUE(meters.has_value());
        EXPECT_NEAR(meters->averagePower, toneRmsDBFS, 1.0) << "tick " << tick;
        EXPECT_NEAR(meters->peakPower, tonePeakDBFS, 1.0) << "tick " << tick;
        std::this_thread::sleep_for(42ms);
    }
    recorder.stopRecording();

    // The file's peak is held only to "nothing lost": the AAC encoder at 32 kb/s lets a pure
    // tone's peak overshoot by a few dB in some frames (see AudioFileWriterTest).
    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(url);
    EXPECT_NEAR(summary.rmsDBFS, toneRmsDBFS, 1.0);
    EXPECT_GE(summary.peakDBFS, tonePeakDBFS - 1.0);
}

TEST_F(RecorderControllerPulseTest, SilenceComesBackAsSilence) {
    RecorderController recorder;
    const auto url = recorder.startRecording();
    ASSERT_TRUE(eventually([&] { return capturedSeconds(recorder) >= 0.2; }));
    for (int tick = 0; tick < 12; ++tick) {
        const std::optional<MeterReading> meters = recorder.currentMeters();
        ASSERT_TRUE(meters.has_value());
        // Compared exactly: digital silence has no finite level in decibels, and the meters report
        // the fixed floor of -160 for it.
        EXPECT_EQ(meters->averagePower, -160.0f);
        EXPECT_EQ(meters->peakPower, -160.0f);
        std::this_thread::sleep_for(42ms);
    }
    recorder.stopRecording();

    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(url);
    // The wait gives 0.2 s and the loop 12 × 42 ms, about 0.7 s in all, so 0.5 leaves room for
    // latency.
    EXPECT_GT(summary.durationSeconds, 0.5);
    // Looser than the meters' exact floor, since these samples have been through the encoder and
    // back.
    EXPECT_LE(summary.rmsDBFS, -100.0);
    EXPECT_LE(summary.peakDBFS, -100.0);
}

// The meters show the latest 1/24 s: they rise when the tone starts and fall back to the floor
// when it stops, rather than holding an old or averaged value.
TEST_F(RecorderControllerPulseTest, MetersFollowTheSignalBothWays) {
    RecorderController recorder;
    recorder.startRecording();
    // An empty optional is replaced by a default reading, so that polling never dereferences a
    // missing one. Each call takes a new reading.
    const auto level = [&] { return recorder.currentMeters().value_or(MeterReading{}); };
    // The floor has to be seen first. Otherwise the rise awaited next could not be put down to the
    // tone.
    ASSERT_TRUE(eventually([&] { return level().peakPower == -160.0f; }));
    player.setAmplitude(toneAmplitude);
    EXPECT_TRUE(eventually([&] { return std::abs(level().peakPower - tonePeakDBFS) < 1.0; }))
        << "peak stayed at " << level().peakPower;
    player.setAmplitude(0.0f);
    // Both values are awaited because they come from two separate readings, and either may still
    // cover the end of the tone.
    EXPECT_TRUE(eventually([&] { return level().peakPower == -160.0f && level().averagePower == -160.0f; }))
        << "peak stayed at " << level().peakPower;
    recorder.stopRecording();
}

TEST_F(RecorderControllerPulseTest, StartWhileRecordingFinishesTheRunningFile) {
    RecorderController recorder;
    const auto first = recorder.startRecording();
    ASSERT_TRUE(eventually([&] { return capturedSeconds(recorder) >= 0.3; }));
    const auto second = recorder.startRecording();
    EXPECT_NE(first, second);
    EXPECT_EQ(recorder.currentURL(), second);
    EXPECT_TRUE(log.find({"recorder replaced url=" + first.string()}));
    const test::AudioProbe firstProbe = test::probeAudioFile(first); // finished: it has its index
    // 0.3 s is 4800 frames. The bound is a minimum because capture ran on between the end of the
    // wait and the replacement.
    EXPECT_GE(firstProbe.durationTs, static_cast<std::int64_t>(0.3 * RecorderController::sampleRate));
    recorder.stopRecording();
    EXPECT_EQ(test::probeAudioFile(second).codecName, "aac");
}

TEST_F(RecorderControllerPulseTest, AFailedStartLeavesTheRunningRecordingAlone) {
    RecorderController recorder;
    const auto running = recorder.startRecording();
    ASSERT_TRUE(eventually([&] { return capturedSeconds(recorder) >= 0.2; }));
    {
        test::ScopedEnvironment unwritable;
        // The folder does not exist, so the new file cannot be created. The inner scope then
        // restores the usable TMPDIR before the checks that follow.
        unwritable.set("TMPDIR", (temporary.path() / "missing").string());
        EXPECT_THROW(recorder.startRecording(), RecorderError);
    }
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.currentURL(), running);
    const auto before = recorder.capturedFrameCount();
    // The recording flag alone would not reveal a stalled stream, so the frame count has to move
    // on as well.
    EXPECT_TRUE(eventually([&] { return recorder.capturedFrameCount() > before; })) << "capture stopped";
    EXPECT_EQ(recorder.stopRecording(), running);
    // Exact equality shows that the failed start cost the running recording no frames in its file.
    EXPECT_EQ(test::probeAudioFile(running).durationTs, recorder.capturedFrameCount());
}

TEST_F(RecorderControllerPulseTest, DestroyingARecordingControllerFinishesTheFile) {
    std::filesystem::path url;
    {
        RecorderController recorder;
        url = recorder.startRecording();
        ASSERT_TRUE(eventually([&] { return capturedSeconds(recorder) >= 0.2; }));
    }
    // The probe throws if ffprobe cannot read the file, so an m4a left without its index fails the
    // test here.
    EXPECT_EQ(test::probeAudioFile(url).codecName, "aac");
    EXPECT_TRUE(log.find({"recorder finished url=" + url.string()}));
}

TEST_F(RecorderControllerPulseTest, PollingTheMetersWhileRecordingAllocatesNothing) {
    player.setAmplitude(toneAmplitude);
    RecorderController recorder;
    recorder.startRecording();
    ASSERT_TRUE(eventually([&] { return capturedSeconds(recorder) >= 0.1; }));
    std::size_t allocations = 0;
    float sum = 0.0f;
    {
        // The scope ends before the checks, so allocations made by the test macros are not
        // counted.
        test::AllocationCounter counter; // counts this thread's allocations only
        for (int tick = 0; tick < 24; ++tick) {
            const std::optional<MeterReading> meters = recorder.currentMeters();
            sum += meters->averagePower + meters->peakPower;
            std::this_thread::sleep_for(42ms);
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // Adding up the readings keeps them in use, and the bound shows that they were real.
    // Twenty-four pairs at the floor give exactly -7680, while a tone near -12 and -15 dB gives
    // about -650.
    EXPECT_GT(sum, -2.0f * 24 * 160.0f);
    recorder.stopRecording();
}

} // namespace
} // namespace sorvane
