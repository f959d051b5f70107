// Speed of the voice pipeline's own work, without the network:
//
// - TranscriptionClientOverhead: a 30 s recording (16 kHz mono AAC .m4a made with ffmpeg at start)
//   is run through VoiceInputPipeline with GroqTranscriptionProvider over CurlHTTPClient against
//   the local test server. Each iteration's time is from the start of run() to the moment the
//   server received the last byte of the request (manual time); the counters give the median,
//   minimum and maximum of that overhead in milliseconds and the upload size.
// - FillerRemovalClean: one call of FillerRemovalCleanupProvider::clean on a 200-character
//   Japanese transcript with fillers. The counter pattern_compilations must stay 1: the regular
//   expressions are compiled once per process, never per call.
// - FillerPatternCompile: what compiling the same fifteen patterns costs, for comparison: a
//   per-call compile would add this to every clean.

#include "core/net/CurlHTTPClient.h"
#include "core/pipeline/FillerRemovalCleanupProvider.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
#include "core/pipeline/VoiceInputPipeline.h"
#include "support/ChildProcess.h"
#include "support/LocalHTTPServer.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unicode/regex.h>
#include <vector>

namespace {

using namespace sorvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// A 30-second 16 kHz mono AAC recording in a private temporary folder, made once per process
/// and removed at exit.
class Recording {
public:
    static const Recording& shared() {
        static const Recording recording;
        return recording;
    }
    const fs::path& path() const { return path_; }

private:
    Recording() : path_(folder_.path() / "recording.m4a") {
        const auto run =
            sorvane::testing::runProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                          "-i", "sine=frequency=440:duration=30", "-ar", "16000", "-ac", "1",
                                          "-c:a", "aac", "-b:a", "32k", "-y", path_.string()});
        if (run.exitCode != 0 || !fs::exists(path_)) {
            throw std::runtime_error("ffmpeg could not make the 30 s test recording: " + run.err);
        }
    }

    sorvane::testing::TemporaryFolder folder_;
    fs::path path_;
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void TranscriptionClientOverhead(benchmark::State& state) {
    const Recording& recording = Recording::shared();
    sorvane::testing::LocalHTTPServer server;
    server.setDefaultResponse(sorvane::testing::ScriptedResponse::transcription("今日は晴れです。"));
    const VoiceProfile profile = VoiceProfile::defaultJapanese();

    std::vector<double> overheadMs;
    std::size_t uploadBytes = 0;
    for (auto _ : state) {
        // A new pipeline, provider and transport per recording, as the application does.
        const VoiceInputPipeline pipeline(
            std::make_unique<GroqTranscriptionProvider>("gsk_bench", std::make_unique<CurlHTTPClient>(),
                                                        server.baseURL()),
            std::make_unique<NoCleanupProvider>());
        server.clearRequests();
        const auto started = Clock::now();
        const VoiceInputResult result = pipeline.run(recording.path(), profile);
        benchmark::DoNotOptimize(result);
        const auto request = server.lastRequest();
        if (!request) {
            state.SkipWithError("the server saw no request");
            break;
        }
        const std::chrono::duration<double> overhead = request->lastByteAt - started;
        state.SetIterationTime(overhead.count());
        overheadMs.push_back(overhead.count() * 1000.0);
        uploadBytes = request->body.size();
    }
    if (!overheadMs.empty()) {
        state.counters["median_ms"] = median(overheadMs);
        state.counters["min_ms"] = *std::min_element(overheadMs.begin(), overheadMs.end());
        state.counters["max_ms"] = *std::max_element(overheadMs.begin(), overheadMs.end());
        state.counters["runs"] = static_cast<double>(overheadMs.size());
        state.counters["upload_bytes"] = static_cast<double>(uploadBytes);
    }
}
BENCHMARK(TranscriptionClientOverhead)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

const std::string transcript200 = "えーと、今日はですね、あの、会議の議事録を作成したいと思います。まあ、最初"
                                  "の議題は予算についてです。えっと、"
                                  "来年度の予算案は、なんか前年より少し増えています。うーん、詳細は資料を見て"
                                  "ください。 んー、次に、スケジュール"
                                  "の確認です。あのー、来週の月曜日までに各自の担当部分を提出してください。え"
                                  "ー、それと、会議室の予約は総務に頼ん"
                                  "でおきました。まあまあ順調です。えっと、質問はありますか。では以上です。";

void FillerRemovalClean(benchmark::State& state) {
    const FillerRemovalCleanupProvider provider;
    provider.clean(transcript200, ""); // the first call compiles the patterns; keep it out of the timing
    for (auto _ : state) {
        std::string cleaned = provider.clean(transcript200, "");
        benchmark::DoNotOptimize(cleaned);
    }
    state.counters["pattern_compilations"] =
        static_cast<double>(FillerRemovalCleanupProvider::patternCompilationCount());
    state.counters["input_bytes"] = static_cast<double>(transcript200.size());
}
BENCHMARK(FillerRemovalClean)->Unit(benchmark::kMicrosecond);

void FillerPatternCompile(benchmark::State& state) {
    const char* fillers[] = {"えーっと", "えっと", "えーと", "えー", "ええと", "あのー",
                             "あの",     "うーん", "うー",   "んー", "なんか", "まあ"};
    std::vector<icu::UnicodeString> sources;
    for (const char* filler : fillers) {
        sources.push_back(
            icu::UnicodeString::fromUTF8(std::string("([、。！？!?]\\s*)") + filler + "[、,\\s\u3000]*"));
    }
    sources.push_back(icu::UnicodeString::fromUTF8("[ \\t\u3000]+"));
    sources.push_back(icu::UnicodeString::fromUTF8("\\s+([、。！？!?])"));
    sources.push_back(icu::UnicodeString::fromUTF8("([、。！？!?])\\s+"));
    for (auto _ : state) {
        for (const auto& source : sources) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError{};
            std::unique_ptr<icu::RegexPattern> pattern(
                icu::RegexPattern::compile(source, 0, parseError, status));
            benchmark::DoNotOptimize(pattern.get());
        }
    }
}
BENCHMARK(FillerPatternCompile)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
