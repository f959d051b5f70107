#include "platform/linux/recorder/AudioFileWriter.h"

#include "RecorderTestSupport.h"
#include "core/audio/AudioActivityAnalyzer.h"
#include "platform/linux/recorder/RecorderError.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <unistd.h>
#include <vector>

namespace sorvane {
namespace {

constexpr int rate = 16000;
constexpr double oneAacFrame = 1024.0 / rate;

double dbfs(double amplitude) {
    return 20.0 * std::log10(amplitude);
}

std::vector<float> tone(std::size_t n, float amplitude, double frequency) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    }
    return s;
}

/// About `seconds` of synthesized Japanese dictation at 16 kHz: sentences with the synthesizer's
/// pauses of digital silence between them, the kind of input over which the encoder's own rate
/// control runs away.
std::vector<float> synthesizedSpeech(const std::filesystem::path& folder, double seconds) {
    const std::filesystem::path wav = folder / "speech.wav";
    const std::filesystem::path raw = folder / "speech.f32";
    const test::ProcessResult speak =
        test::runProcess({"espeak-ng", "-v", "ja", "-s", "160", "-w", wav.string(),
                          "これは音声入力のテストです。今日はいい天気ですね。明日の会議は午後三時からです。"
                          "えーと、資料は共有フォルダに置いてあります。よろしくお願いします。"});
    EXPECT_EQ(speak.exitCode, 0) << speak.err;
    const test::ProcessResult convert =
        test::runProcess({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-ar", "16000", "-ac", "1", "-f",
                          "f32le", raw.string()});
    EXPECT_EQ(convert.exitCode, 0) << convert.err;
    std::vector<float> once(std::filesystem::file_size(raw) / sizeof(float));
    std::FILE* f = std::fopen(raw.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        EXPECT_EQ(std::fread(once.data(), sizeof(float), once.size(), f), once.size());
        std::fclose(f);
    }
    std::vector<float> s;
    while (!once.empty() && s.size() < static_cast<std::size_t>(seconds * rate)) {
        s.insert(s.end(), once.begin(), once.end());
    }
    s.resize(std::min(s.size(), static_cast<std::size_t>(seconds * rate)));
    return s;
}

std::vector<float> scaled(std::vector<float> samples, float gain) {
    for (float& x : samples) {
        x *= gain;
    }
    return samples;
}

std::vector<float> whiteNoise(double seconds, float rms) {
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, rms);
    std::vector<float> s(static_cast<std::size_t>(seconds * rate));
    for (float& x : s) {
        x = normal(random);
    }
    return s;
}

class AudioFileWriterTest : public ::testing::Test {
protected:
    std::filesystem::path newFile(const char* name) {
        const std::filesystem::path p = folder.path() / name;
        return p;
    }

    /// Writes `samples` in uneven pieces (like capture fragments) and finishes the file.
    std::filesystem::path write(const std::vector<float>& samples, const char* name = "out.m4a",
                                UploadFormat format = UploadFormat::m4a) {
        const std::filesystem::path p = newFile(name);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        AudioFileWriter writer(fd, p, AudioFileWriter::Settings{.format = format});
        std::span<const float> rest(samples);
        for (std::size_t piece = 320; !rest.empty(); piece = piece == 320 ? 17 : piece == 17 ? 1500 : 320) {
            const std::size_t n = std::min(piece, rest.size());
            writer.append(rest.first(n));
            rest = rest.subspan(n);
        }
        writer.finish();
        EXPECT_EQ(writer.bytesWritten(), static_cast<std::int64_t>(std::filesystem::file_size(p)));
        return p;
    }

    test::TemporaryFolder folder;
};

// The edit list hides the encoder's priming and pre-roll, and the last packet carries only the real
// samples: the file lasts exactly as long as what was appended, whatever the frame alignment.
TEST_F(AudioFileWriterTest, FileLastsExactlyTheAppendedSamples) {
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{100}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
          std::size_t{2047}, std::size_t{16000}, std::size_t{16001}, std::size_t{48017}}) {
        SCOPED_TRACE("samples=" + std::to_string(n));
        const auto file = write(tone(n, 0.25f, 440.0), ("n" + std::to_string(n) + ".m4a").c_str());
        const test::AudioProbe probe = test::probeAudioFile(file);
        EXPECT_EQ(probe.codecName, "aac");
        EXPECT_EQ(probe.profile, "LC");
        EXPECT_EQ(probe.sampleRate, 16000);
        EXPECT_EQ(probe.channels, 1);
        EXPECT_NE(probe.formatName.find("m4a"), std::string::npos) << probe.formatName;
        EXPECT_EQ(probe.durationTs, static_cast<std::int64_t>(n));
        const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(file);
        EXPECT_NEAR(summary.durationSeconds, static_cast<double>(n) / rate, oneAacFrame);
    }
}

TEST_F(AudioFileWriterTest, AnEmptyRecordingIsStillAValidSilentFile) {
    const auto file = write({});
    const test::AudioProbe probe = test::probeAudioFile(file);
    EXPECT_EQ(probe.codecName, "aac");
    EXPECT_EQ(probe.durationTs, 1);
    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(file);
    EXPECT_LT(summary.durationSeconds, oneAacFrame);
    EXPECT_LE(summary.peakDBFS, -100.0);
}

// A tone keeps its level through the encoder. The peak may come back higher: at 32 kb/s the
// encoder now and then spends too few bits on a frame of a pure tone, and that frame's peak
// overshoots by a few dB (a property of the codec, not of this writer; the RMS stays within a
// few tenths of a dB). It must never come back lower.
TEST_F(AudioFileWriterTest, ToneKeepsItsLevel) {
    const struct {
        double frequency;
        float amplitude;
    } tones[] = {{440.0, 0.25f}, {1000.0, 0.25f}, {1000.0, 0.05f}, {3000.0, 0.1f}, {150.0, 0.5f}};
    for (const auto& t : tones) {
        SCOPED_TRACE("frequency=" + std::to_string(t.frequency) +
                     " amplitude=" + std::to_string(t.amplitude));
        const auto file = write(tone(2 * rate, t.amplitude, t.frequency));
        const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(file);
        EXPECT_NEAR(summary.rmsDBFS, dbfs(t.amplitude / std::numbers::sqrt2), 1.0);
        EXPECT_GE(summary.peakDBFS, dbfs(t.amplitude) - 1.0);
        std::filesystem::remove(file);
    }
}

// A cold encoder put a burst about 4.5 dB above a tone into the file's first 64 ms; the
// mirrored pre-roll frame takes it out.
TEST_F(AudioFileWriterTest, ToneStartsWithoutABurst) {
    const auto file = write(tone(2 * rate, 0.25f, 440.0));
    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(file);
    EXPECT_NEAR(summary.peakDBFS, dbfs(0.25), 1.0);
}

TEST_F(AudioFileWriterTest, SilenceComesBackAsSilence) {
    const auto file = write(std::vector<float>(2 * rate, 0.0f));
    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(file);
    EXPECT_NEAR(summary.durationSeconds, 2.0, oneAacFrame);
    EXPECT_LE(summary.rmsDBFS, -100.0);
    EXPECT_LE(summary.peakDBFS, -100.0);
}

// 300 KB per minute at most, also for speech between stretches of digital silence, over which
// the encoder's own rate control runs away without the dither (about 390 KB per minute).
TEST_F(AudioFileWriterTest, StaysWithin300KBPerMinute) {
    const struct {
        const char* name;
        std::vector<float> samples;
    } signals[] = {
        {"synthesized speech with silent pauses", synthesizedSpeech(folder.path(), 60.0)},
        {"white noise at -20 dBFS", whiteNoise(60.0, 0.1f)},
        {"digital silence", std::vector<float>(60 * rate, 0.0f)},
    };
    for (const auto& s : signals) {
        SCOPED_TRACE(s.name);
        const auto file = write(s.samples);
        const double minutes = static_cast<double>(s.samples.size()) / rate / 60.0;
        const double bytesPerMinute = static_cast<double>(std::filesystem::file_size(file)) / minutes;
        EXPECT_LE(bytesPerMinute, 300000.0);
        RecordProperty(std::string(s.name) + " bytes per minute", static_cast<int>(bytesPerMinute));
        std::filesystem::remove(file);
    }
}

// Opus in Ogg and FLAC: valid files of one 16 kHz mono track that last exactly what was appended
// (the Opus decoder gives 48 kHz; the file notes the 16 kHz input), an empty recording included.
TEST_F(AudioFileWriterTest, OpusAndFlacFilesHoldExactlyTheAppendedSamples) {
    const struct {
        UploadFormat format;
        const char* extension;
        const char* codec;
        const char* container;
        int decodedRate;
    } formats[] = {
        {UploadFormat::opus, ".ogg", "opus", "ogg", 48000},
        {UploadFormat::flac, ".flac", "flac", "flac", 16000},
    };
    for (const auto& f : formats) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{319}, std::size_t{320},
                                    std::size_t{4609}, std::size_t{16000}, std::size_t{48017}}) {
            SCOPED_TRACE(std::string(f.codec) + " samples=" + std::to_string(n));
            const std::string name = "n" + std::to_string(n) + f.extension;
            const auto file = write(tone(n, 0.25f, 440.0), name.c_str(), f.format);
            const test::AudioProbe probe = test::probeAudioFile(file);
            EXPECT_EQ(probe.codecName, f.codec);
            EXPECT_EQ(probe.formatName, f.container);
            EXPECT_EQ(probe.sampleRate, f.decodedRate);
            EXPECT_EQ(probe.channels, 1);
            const double seconds = static_cast<double>(std::max<std::size_t>(n, 1)) / rate;
            // An Ogg stream's length as ffprobe gives it counts the encoder's priming too (2.5 ms);
            // a reader that honours the header's pre-skip sees exactly the samples.
            EXPECT_NEAR(probe.durationSeconds, seconds, 0.003);
            const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(file);
            EXPECT_NEAR(summary.durationSeconds, seconds, 0.0005);
        }
    }
}

double rmsDBFS(const std::vector<float>& samples) {
    double sum = 0.0;
    for (const float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

// The analyzer measures the recordings of speech in each format at the speech's own level, from
// loud to below the silence gate: RMS within 0.5 dB of the samples', durations within 50 ms of
// each other. Against the AAC recording the Opus and FLAC ones read within 0.6 dB: AAC at 32 kb/s
// itself reads up to 0.35 dB above the true level (the lossless FLAC shows it), Opus up to 0.25 dB
// below. (Peaks differ more: AAC overshoots the true peak by 1 to 2 dB. Opus at 12 kb/s codes
// speech's band energies closely, but a pure tone can come back 1 dB off either way: tones are not
// what is dictated.)
TEST_F(AudioFileWriterTest, EachFormatMeasuresSpeechAtItsOwnLevel) {
    const std::vector<float> speech = synthesizedSpeech(folder.path(), 6.0);
    for (const float gain : {1.0f, 0.1f, 0.05f, 0.02f}) {
        const std::vector<float> samples = scaled(speech, gain);
        const double level = rmsDBFS(samples);
        SCOPED_TRACE("speech at " + std::to_string(level) + " dBFS");
        const AudioActivitySummary aac = AudioActivityAnalyzer().analyze(write(samples, "same.m4a"));
        EXPECT_NEAR(aac.rmsDBFS, level, 0.5);
        for (const auto& [format, name] :
             {std::pair{UploadFormat::opus, "same.ogg"}, std::pair{UploadFormat::flac, "same.flac"}}) {
            SCOPED_TRACE(name);
            const AudioActivitySummary other = AudioActivityAnalyzer().analyze(write(samples, name, format));
            EXPECT_NEAR(other.rmsDBFS, level, 0.5);
            EXPECT_NEAR(other.rmsDBFS, aac.rmsDBFS, 0.6);
            EXPECT_NEAR(other.durationSeconds, aac.durationSeconds, 0.050);
            const std::string property =
                std::to_string(static_cast<int>(std::lround(level))) + " dBFS " + name;
            RecordProperty(property + " rms minus aac", std::to_string(other.rmsDBFS - aac.rmsDBFS));
            RecordProperty(property + " rms minus true", std::to_string(other.rmsDBFS - level));
            std::filesystem::remove(folder.path() / name);
        }
        RecordProperty(std::to_string(static_cast<int>(std::lround(level))) + " dBFS aac rms minus true",
                       std::to_string(aac.rmsDBFS - level));
        std::filesystem::remove(folder.path() / "same.m4a");
    }
}

TEST_F(AudioFileWriterTest, AFailingDiskIsAFileError) {
    // /dev/full accepts the open and fails every write with ENOSPC.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    try {
        AudioFileWriter writer(fd, "/dev/full");
        const std::vector<float> samples = tone(5 * rate, 0.25f, 440.0);
        writer.append(samples);
        writer.finish();
        FAIL() << "writing to a full disk succeeded";
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.kind(), RecorderError::Kind::fileFailed);
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
    }
}

TEST_F(AudioFileWriterTest, FinishIsIdempotentAndEndsTheFile) {
    const auto p = newFile("once.m4a");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    AudioFileWriter writer(fd, p);
    writer.append(tone(3000, 0.25f, 440.0));
    writer.finish();
    const auto size = std::filesystem::file_size(p);
    writer.finish();
    EXPECT_TRUE(writer.isFinished());
    EXPECT_EQ(std::filesystem::file_size(p), size);
    EXPECT_EQ(writer.framesAppended(), 3000);
    const std::vector<float> more(10, 0.0f);
    EXPECT_THROW(writer.append(more), RecorderError);
    EXPECT_EQ(test::probeAudioFile(p).durationTs, 3000);
}

} // namespace
} // namespace sorvane
