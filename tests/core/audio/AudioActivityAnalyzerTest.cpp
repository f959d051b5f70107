#include "core/audio/AudioActivityAnalyzer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace sorvane;
namespace fs = std::filesystem;

namespace {

fs::path fixture(const std::string& name) {
    return fs::path(SORVANE_FIXTURES_DIR) / name;
}

/// A folder of its own for each test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "sorvane-analyzer-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void appendLE(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

/// A RIFF/WAVE file with interleaved samples: IEEE float 32-bit or PCM 16-bit.
enum class WavEncoding { float32, int16 };

void writeWav(const fs::path& file, int sampleRate, int channels, WavEncoding encoding,
              const std::vector<double>& interleaved) {
    const int bytesPerSample = encoding == WavEncoding::float32 ? 4 : 2;
    std::string data;
    for (double s : interleaved) {
        if (encoding == WavEncoding::float32) {
            const float f = static_cast<float>(s);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &f, sizeof bits);
            appendLE(data, bits, 4);
        } else {
            const auto v = static_cast<std::int16_t>(std::lround(s * 32768.0));
            appendLE(data, static_cast<std::uint16_t>(v), 2);
        }
    }
    std::string wav = "RIFF";
    appendLE(wav, 36 + data.size(), 4);
    wav += "WAVEfmt ";
    appendLE(wav, 16, 4);
    appendLE(wav, encoding == WavEncoding::float32 ? 3 : 1, 2);
    appendLE(wav, static_cast<std::uint64_t>(channels), 2);
    appendLE(wav, static_cast<std::uint64_t>(sampleRate), 4);
    appendLE(wav, static_cast<std::uint64_t>(sampleRate * channels * bytesPerSample), 4);
    appendLE(wav, static_cast<std::uint64_t>(channels * bytesPerSample), 2);
    appendLE(wav, static_cast<std::uint64_t>(bytesPerSample * 8), 2);
    wav += "data";
    appendLE(wav, data.size(), 4);
    wav += data;
    std::ofstream(file, std::ios::binary) << wav;
}

std::string readFile(const fs::path& file) {
    std::string bytes(static_cast<std::size_t>(fs::file_size(file)), '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

double dB(double value) {
    return 20.0 * std::log10(value);
}

} // namespace

TEST(AudioActivityAnalyzerTest, MeasuresEachFixture) {
    struct Case {
        std::string file;
        double duration;
        double rms;
        double peak;
        double levelTolerance; // 0: exactly the silence floor
    };
    const Case cases[] = {
        {"silence-2s.m4a", 2.0, -160.0, -160.0, 0.0},
        {"empty-0-samples.wav", 0.0, -160.0, -160.0, 0.0},
        // A 1 kHz sine made at -20.0 dBFS RMS: AAC keeps the level within a fraction of a dB.
        {"tone-1khz-minus20.m4a", 2.0, -20.0, -17.0, 0.5},
        {"hum-60hz-minus55.m4a", 2.0, -55.0, -52.0, 0.6},
        // Left channel the -20 dBFS tone, right silent: the RMS over both channels is 3 dB lower,
        // and each frame counts once toward the duration.
        {"stereo-left-tone.m4a", 1.0, -23.0, -17.0, 0.5},
        {"tone-440hz-faststart.m4a", 2.0, -20.0, -12.0, 0.5},
        // Timestamps that jump make the index declare more time than its packets hold: measured as
        // it is (61 × 1024 frames after the encoder delay), not reported as truncated.
        {"speech-ja-with-gaps.m4a", 61 * 1024 / 16000.0, -21.3, -3.7, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(fixture(c.file));
        // The container's declared length counts, not the encoder's padding after it.
        EXPECT_NEAR(summary.durationSeconds, c.duration, 1e-9);
        if (c.levelTolerance == 0.0) {
            EXPECT_EQ(summary.rmsDBFS, c.rms);
            EXPECT_EQ(summary.peakDBFS, c.peak);
        } else {
            EXPECT_NEAR(summary.rmsDBFS, c.rms, c.levelTolerance);
            EXPECT_NEAR(summary.peakDBFS, c.peak, c.levelTolerance);
        }
    }
}

TEST(AudioActivityAnalyzerTest, JapaneseSpeechIsLoudAndLongEnoughToSend) {
    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(fixture("speech-ja.m4a"));
    EXPECT_NEAR(summary.durationSeconds, 1.53, 0.01);
    EXPECT_GT(summary.rmsDBFS, -30.0);
    EXPECT_LT(summary.rmsDBFS, -10.0);
    EXPECT_GT(summary.peakDBFS, summary.rmsDBFS);
    EXPECT_LE(summary.peakDBFS, 0.0);
}

TEST(AudioActivityAnalyzerTest, EmptyFileGivesZeroDurationAndTheSilenceFloor) {
    EXPECT_EQ(AudioActivityAnalyzer().analyze(fixture("empty-0-samples.wav")),
              (AudioActivitySummary{0.0, -160.0, -160.0}));
}

TEST(AudioActivityAnalyzerTest, FailuresAreTypedAndNameTheFileAndTheReason) {
    ScratchFolder scratch;
    fs::create_directory(scratch / "folder.m4a");
    struct Case {
        fs::path file;
        std::string reason;
    };
    const Case cases[] = {
        {fixture("zero-bytes.m4a"), "the file is empty (0 bytes)"},
        {fixture("truncated.m4a"), "not a readable audio file"},
        {fixture("truncated-at-packet.m4a"),
         "the file holds 14 of the 33 packets its index lists (truncated file)"},
        {fixture("not-audio.m4a"), "not a readable audio file"},
        {scratch / "missing.m4a", "no such file"},
        {scratch / "folder.m4a", "it is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        try {
            (void)AudioActivityAnalyzer().analyze(c.file);
            ADD_FAILURE() << "no error";
        } catch (const AudioDecodingError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("'" + c.file.string() + "'"), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

TEST(AudioActivityAnalyzerTest, TruncationAnywhereInAFileIsAnErrorNeverAShortSummary) {
    // Whatever byte a recording is cut at, the analysis fails instead of measuring a part: with the
    // index last it is lost; with the index first the data ends early, mid-packet or between packets.
    // Only a cut inside the trailing boxes that hold no audio may still give the whole result.
    ScratchFolder scratch;
    for (const char* name : {"tone-1khz-minus20.m4a", "tone-440hz-faststart.m4a"}) {
        const std::string whole = readFile(fixture(name));
        ASSERT_GT(whole.size(), 1000u);
        const AudioActivitySummary complete = AudioActivityAnalyzer().analyze(fixture(name));
        int failures = 0;
        int cuts = 0;
        for (std::size_t cut = 1; cut < whole.size(); cut += 97, ++cuts) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
            const fs::path file = scratch / "cut.m4a";
            std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
            try {
                EXPECT_EQ(AudioActivityAnalyzer().analyze(file), complete);
            } catch (const AudioDecodingError&) {
                ++failures;
            }
        }
        EXPECT_GT(failures, cuts * 9 / 10) << "most cuts lose audio and must fail";
    }
}

TEST(AudioActivityAnalyzerTest, SampleValuesFromUncompressedFiles) {
    ScratchFolder scratch;
    struct Case {
        std::string name;
        int rate;
        int channels;
        WavEncoding encoding;
        std::vector<double> samples; // interleaved
        AudioActivitySummary expected;
    };
    std::vector<double> square(16000);
    for (std::size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 8) % 2 == 0 ? 1.0 : -1.0;
    }
    std::vector<double> leftHalf;
    for (int i = 0; i < 8000; ++i) {
        leftHalf.push_back(0.5);
        leftHalf.push_back(0.0);
    }
    const std::vector<Case> cases = {
        // A full-scale square wave: RMS and peak both 0 dBFS.
        {"square.wav", 16000, 1, WavEncoding::float32, square, {1.0, 0.0, 0.0}},
        // Stereo: the RMS is over both channels together, the duration counts frames once.
        {"stereo.wav", 16000, 2, WavEncoding::float32, leftHalf, {0.5, dB(std::sqrt(0.125)), dB(0.5)}},
        // The duration is frames over the file's own rate.
        {"rate48k.wav",
         48000,
         1,
         WavEncoding::float32,
         std::vector<double>(12000, 0.25),
         {0.25, dB(0.25), dB(0.25)}},
        // 16-bit samples go through sample conversion: 16384 is exactly 0.5.
        {"int16.wav",
         16000,
         1,
         WavEncoding::int16,
         std::vector<double>(4000, -0.5),
         {0.25, dB(0.5), dB(0.5)}},
        // A minute non-zero level is not clamped to the floor.
        {"minute.wav",
         16000,
         1,
         WavEncoding::float32,
         std::vector<double>(1600, 1e-9),
         {0.1, dB(1e-9), dB(1e-9)}},
        {"zeros.wav", 16000, 1, WavEncoding::int16, std::vector<double>(1600, 0.0), {0.1, -160.0, -160.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWav(scratch / c.name, c.rate, c.channels, c.encoding, c.samples);
        const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(scratch / c.name);
        EXPECT_NEAR(summary.durationSeconds, c.expected.durationSeconds, 1e-12);
        EXPECT_NEAR(summary.rmsDBFS, c.expected.rmsDBFS, 1e-4);
        EXPECT_NEAR(summary.peakDBFS, c.expected.peakDBFS, 1e-4);
    }
}

TEST(AudioActivityAnalyzerTest, EverySampleCountsAcrossChunkBoundaries) {
    // 3 × 4096 + 5 frames in both encodings; the only non-zero sample is one of the last, so a
    // chunk or a tail that is skipped shows in the peak, and the RMS checks that each sample
    // counts once.
    ScratchFolder scratch;
    const int frames = 3 * 4096 + 5;
    for (WavEncoding encoding : {WavEncoding::float32, WavEncoding::int16}) {
        std::vector<double> samples(static_cast<std::size_t>(frames), 0.0);
        samples.back() = 0.5;
        const fs::path file = scratch / "long.wav";
        writeWav(file, 16000, 1, encoding, samples);
        const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(file);
        EXPECT_NEAR(summary.durationSeconds, frames / 16000.0, 1e-12);
        EXPECT_NEAR(summary.peakDBFS, dB(0.5), 1e-9);
        EXPECT_NEAR(summary.rmsDBFS, dB(std::sqrt(0.25 / frames)), 1e-9);
    }
}

TEST(AudioActivityAnalyzerTest, ARangeMeasuresOnlyItsOwnSamples) {
    // 1 s of 0.5, then 1 s of 0.01, then 1 s of silence, at 16 kHz; int16 goes through the
    // converter, float32 does not.
    ScratchFolder scratch;
    std::vector<double> samples;
    for (const double value : {0.5, 0.01, 0.0}) {
        samples.insert(samples.end(), 16000, value);
    }
    for (WavEncoding encoding : {WavEncoding::float32, WavEncoding::int16}) {
        const fs::path file = scratch / "parts.wav";
        writeWav(file, 16000, 1, encoding, samples);
        const AudioActivityAnalyzer analyzer;
        const double quiet = encoding == WavEncoding::int16 ? std::lround(0.01 * 32768.0) / 32768.0 : 0.01;
        struct Case {
            double start;
            double end;
            double rms; // dBFS; -160 for silence
            double peak;
        };
        const Case cases[] = {
            {0.0, 1.0, dB(0.5), dB(0.5)},
            {1.0, 2.0, dB(quiet), dB(quiet)},
            {2.0, 3.0, -160.0, -160.0},
            {2.5, 9.0, -160.0, -160.0},
            {1.5, 2.5, dB(quiet * std::sqrt(0.5)), dB(quiet)},
            {5.0, 6.0, -160.0, -160.0}, // past the end: no sample
            {0.5, 2.5, dB(std::sqrt((0.5 * 0.25 + quiet * quiet) / 2.0)), dB(0.5)},
            {2.0, 1.0, -160.0, -160.0}, // the wrong way round: no sample
            {std::nan(""), 0.5, dB(0.5), dB(0.5)},
            {0.0, 3.0, dB(std::sqrt((0.25 + quiet * quiet) / 3.0)), dB(0.5)},
        };
        std::vector<AudioActivityAnalyzer::TimeRange> ranges;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
            const AudioActivitySummary part = analyzer.analyze(file, c.start, c.end);
            EXPECT_NEAR(part.durationSeconds, 3.0, 1e-9); // the whole recording's
            EXPECT_NEAR(part.rmsDBFS, c.rms, 1e-3);
            EXPECT_NEAR(part.peakDBFS, c.peak, 1e-3);
            ranges.push_back({c.start, c.end});
        }
        // All the parts at once, overlapping, nested and repeated, measure as each does alone.
        ranges.insert(ranges.end(), ranges.begin(), ranges.end());
        const std::vector<AudioActivitySummary> parts = analyzer.analyze(file, ranges);
        ASSERT_EQ(parts.size(), ranges.size());
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            SCOPED_TRACE(std::to_string(ranges[i].startSeconds) + "-" + std::to_string(ranges[i].endSeconds));
            const AudioActivitySummary alone =
                analyzer.analyze(file, ranges[i].startSeconds, ranges[i].endSeconds);
            EXPECT_NEAR(parts[i].durationSeconds, 3.0, 1e-9);
            EXPECT_NEAR(parts[i].rmsDBFS, alone.rmsDBFS, 1e-9);
            EXPECT_EQ(parts[i].peakDBFS, alone.peakDBFS);
        }
    }
}

TEST(AudioActivityAnalyzerTest, ManyPartsAtOnceFailAsOneDoesAndNoneOpensNothing) {
    EXPECT_TRUE(AudioActivityAnalyzer().analyze(fixture("no-such-file.m4a"), {}).empty());
    EXPECT_THROW(AudioActivityAnalyzer().analyze(fixture("no-such-file.m4a"), {{0.0, 1.0}}),
                 AudioDecodingError);
    EXPECT_THROW(AudioActivityAnalyzer().analyze(fixture("truncated.m4a"), {{0.0, 1.0}}), AudioDecodingError);
    // A file without samples: every part is the silence floor, the duration 0.
    const std::vector<AudioActivitySummary> parts =
        AudioActivityAnalyzer().analyze(fixture("empty-0-samples.wav"), {{0.0, 1.0}, {0.5, 0.7}});
    EXPECT_EQ(parts, std::vector<AudioActivitySummary>(2, AudioActivitySummary{0.0, -160.0, -160.0}));
}

TEST(AudioActivityAnalyzerTest, ThePathIsAlwaysALocalFile) {
    ScratchFolder scratch;
    // A name that reads like a protocol is still just a file in the folder.
    const fs::path protocolLike = scratch / "http:example.m4a";
    fs::copy_file(fixture("tone-1khz-minus20.m4a"), protocolLike);
    EXPECT_NEAR(AudioActivityAnalyzer().analyze(protocolLike).rmsDBFS, -20.0, 0.5);

    // A playlist posing as a recording is not followed to the file it names.
    const fs::path playlist = scratch / "playlist.m4a";
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n"
                            << fixture("tone-1khz-minus20.m4a").string() << "\n#EXT-X-ENDLIST\n";
    EXPECT_THROW((void)AudioActivityAnalyzer().analyze(playlist), AudioDecodingError);
}

TEST(AudioActivityAnalyzerTest, AFileThatClaimsAHugeChunkIsNotReadIntoMemory) {
    // 109 bytes of WAV whose LIST chunk claims 2 GiB (found by fuzzing): the container library
    // would zero a buffer that large before reading it. The measurement's outcome matters less
    // than what it costs: it must not take the memory the file claims.
    const fs::path file =
        fs::path(SORVANE_FUZZ_REGRESSIONS_ROOT) / "audio_analysis" / "wav-metadata-claims-2gib";
    ASSERT_TRUE(fs::exists(file));
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    try {
        (void)AudioActivityAnalyzer().analyze(file);
    } catch (const AudioDecodingError&) {
        // refusing it is fine
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long grownKiB = after.ru_maxrss - before.ru_maxrss;
    EXPECT_LT(grownKiB, 512L * 1024L) << "peak memory grew by " << grownKiB / 1024 << " MiB";
}

TEST(AudioActivityAnalyzerTest, AnalysesFromSeveralThreadsAgree) {
    const AudioActivitySummary expected = AudioActivityAnalyzer().analyze(fixture("speech-ja.m4a"));
    std::vector<AudioActivitySummary> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back(
            [&result] { result = AudioActivityAnalyzer().analyze(fixture("speech-ja.m4a")); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, expected);
    }
}
