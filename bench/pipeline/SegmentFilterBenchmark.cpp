// Cost of the segment rules on a verbose transcription answer, without the network: a 10 s
// silent 16 kHz mono AAC recording (made with ffmpeg at start) and an in-process HTTP client that
// answers with N segments, each a stock silence phrase of 0.5 s (so every segment asks about the
// audio). One iteration is one GroqTranscriptionProvider::transcribe: reading the file into the
// form, decoding the answer, the segment rules and the audio measurement they ask for.
//
// SegmentRules/N for N = 20 (a normal answer), 2000, 20000 (a 2.4 MB answer of stock phrases)
// and 130000 (15 MB, near the 16 MiB the client takes). The counters give the answer's size and
// how many segments were dropped.

#include "core/net/HTTPClient.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
#include "support/ChildProcess.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace sorvane;
namespace fs = std::filesystem;

/// A 10-second silent 16 kHz mono AAC recording in a private temporary folder, made once per
/// process and removed at exit.
class SilentRecording {
public:
    static const SilentRecording& shared() {
        static const SilentRecording recording;
        return recording;
    }
    const fs::path& path() const { return path_; }

private:
    SilentRecording() : path_(folder_.path() / "recording.m4a") {
        const auto run = sorvane::testing::runProcess(
            {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
             "anullsrc=r=16000:cl=mono", "-t", "10", "-c:a", "aac", "-b:a", "32k", "-y", path_.string()});
        if (run.exitCode != 0 || !fs::exists(path_)) {
            throw std::runtime_error("ffmpeg could not make the 10 s test recording: " + run.err);
        }
    }

    sorvane::testing::TemporaryFolder folder_;
    fs::path path_;
};

/// Answers every request with the same verbose answer.
class FixedAnswer final : public HTTPClient {
public:
    explicit FixedAnswer(std::string body) : body_(std::move(body)) {}
    HTTPResponse send(const std::string&, const std::string&, const HTTPHeaders&,
                      const std::string&) override {
        return HTTPResponse{200, body_, {}};
    }

private:
    std::string body_;
};

/// `count` segments of "ご視聴ありがとうございました", 0.5 s each, wrapping around the 10 s.
std::string stockPhraseAnswer(int count) {
    std::string segments;
    std::string text;
    for (int i = 0; i < count; ++i) {
        const int start = (i % 20) * 5; // tenths of a second
        segments += (i == 0 ? "" : ",");
        segments += "{\"start\":" + std::to_string(start / 10) + "." + std::to_string(start % 10) +
                    ",\"end\":" + std::to_string((start + 5) / 10) + "." + std::to_string((start + 5) % 10) +
                    ",\"text\":\"ご視聴ありがとうございました\"}";
        text += "ご視聴ありがとうございました";
    }
    return "{\"text\":\"" + text + "\",\"segments\":[" + segments + "]}";
}

void SegmentRules(benchmark::State& state) {
    const SilentRecording& recording = SilentRecording::shared();
    const std::string body = stockPhraseAnswer(static_cast<int>(state.range(0)));
    GroqTranscriptionProvider provider("gsk_bench", std::make_unique<FixedAnswer>(body));
    std::size_t dropped = 0;
    provider.setDroppedSegmentObserver([&dropped](const DroppedSegment&) { ++dropped; });
    for (auto _ : state) {
        dropped = 0;
        benchmark::DoNotOptimize(provider.transcribe(recording.path(), "ja"));
    }
    state.counters["answer_bytes"] = static_cast<double>(body.size());
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(SegmentRules)->Arg(20)->Arg(2000)->Arg(20000)->Arg(130000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
