// Speed of AudioActivityAnalyzer::analyze against the floor: FFmpeg demuxing and decoding the same
// file with nothing else done to the samples. Target: analyze within 1.3× of the floor.
//
// The 60 s file (16 kHz mono AAC at 32 kb/s, as the recorder writes, speech looped) is made with
// the ffmpeg tool at start; SORVANE_BENCH_AUDIO_FILE names another file to use instead.

#include "DecodeOnly.h"
#include "core/audio/AudioActivityAnalyzer.h"
#include "support/ChildProcess.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

/// Generated files in a temporary folder that is removed at exit.
class GeneratedFiles {
public:
    /// Speech looped to `seconds`, encoded like a recording; made once per length.
    const fs::path& speech(int seconds) {
        auto found = files_.find(seconds);
        if (found != files_.end()) {
            return found->second;
        }
        const fs::path file = folder_.path() / ("speech-" + std::to_string(seconds) + "s.m4a");
        const std::string source = (fs::path(SORVANE_FIXTURES_DIR) / "speech-ja.m4a").string();
        const auto run = sorvane::testing::runProcess({"/usr/bin/ffmpeg",
                                                       "-hide_banner",
                                                       "-loglevel",
                                                       "error",
                                                       "-nostdin",
                                                       "-y",
                                                       "-stream_loop",
                                                       "-1",
                                                       "-i",
                                                       source,
                                                       "-af",
                                                       "asetpts=N/SR/TB",
                                                       "-t",
                                                       std::to_string(seconds),
                                                       "-c:a",
                                                       "aac",
                                                       "-b:a",
                                                       "32k",
                                                       "-ar",
                                                       "16000",
                                                       "-ac",
                                                       "1",
                                                       file.string()});
        if (run.exitCode != 0) {
            throw std::runtime_error("ffmpeg failed to make the benchmark file: " + run.err);
        }
        return files_.emplace(seconds, file).first->second;
    }

private:
    sorvane::testing::TemporaryFolder folder_;
    std::map<int, fs::path> files_;
};

GeneratedFiles& generated() {
    static GeneratedFiles files;
    return files;
}

fs::path benchFile(int seconds) {
    if (const char* file = std::getenv("SORVANE_BENCH_AUDIO_FILE"); file != nullptr && seconds == 60) {
        return file;
    }
    return generated().speech(seconds);
}

long maxResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_FFmpegDecodeOnly(benchmark::State& state) {
    const fs::path file = benchFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(sorvane::bench::decodeOnly(file));
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                         benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AudioActivityAnalyzer(benchmark::State& state) {
    const fs::path file = benchFile(static_cast<int>(state.range(0)));
    const sorvane::AudioActivityAnalyzer analyzer;
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer.analyze(file));
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                         benchmark::Counter::kIsIterationInvariantRate);
    // The process's high-water mark: it stays flat from 60 s to 600 s when memory does not grow
    // with the recording's length.
    state.counters["max_rss_KiB"] = static_cast<double>(maxResidentKiB());
}

BENCHMARK(BM_FFmpegDecodeOnly)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioActivityAnalyzer)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioActivityAnalyzer)->Arg(600)->Unit(benchmark::kMillisecond);

/// Prints the console report and, at the end, the analyzer's time over the floor's for 60 s.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") {
                continue;
            }
            const std::string name = run.benchmark_name();
            if (name.rfind("BM_FFmpegDecodeOnly/60", 0) == 0) {
                floor_ = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            } else if (name.rfind("BM_AudioActivityAnalyzer/60", 0) == 0 &&
                       name.rfind("BM_AudioActivityAnalyzer/600", 0) != 0) {
                analyzer_ = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (floor_.real > 0 && analyzer_.real > 0) {
            std::printf("\nanalyze / bare decode (60 s file): %.3f in real time, %.3f in CPU time (target: "
                        "at most 1.30)\n",
                        analyzer_.real / floor_.real, analyzer_.cpu / floor_.cpu);
        }
    }

private:
    struct Times {
        double real = 0;
        double cpu = 0;
    };
    Times floor_;
    Times analyzer_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
