// Recorder benchmarks.
//
//   BM_FinishAfterEncoding/60   finish() of a writer that has encoded 60 s of audio: flushing the
//                               encoder and writing the index, the file work of stopRecording().
//   BM_LiveRecording            real recordings of the default source while synthesized speech
//                               plays into it (needs a sound server: scripts/test-session), one
//                               per repetition; time = stopRecording() until the file is
//                               finished (see the median); counters:
//                               cpu_percent of one core over the recording, kb_per_minute,
//                               captured_seconds. SORVANE_BENCH_RECORD_SECONDS (default 60),
//                               SORVANE_BENCH_RECORDINGS (default 5) and
//                               SORVANE_BENCH_PLAYER_LATENCY_MS (default 200) set its length, count
//                               and the latency of the process that plays the speech.
//   BM_MeterRead / BM_MeterPush the meter: one read (the overlay polls 24 times a second) and one
//                               20 ms capture fragment; counter allocations per call.
//   BM_UploadSizePerMinute/0,1  the upload of one minute of speech in each upload format: a
//                               Japanese sentence from espeak-ng (-v ja) looped to 60 s, /0 with
//                               the synthesizer's pauses of digital silence, /1 over a microphone's
//                               noise floor (white noise at -60 dBFS RMS); counters: the KB per
//                               minute of AAC (m4a), Opus and FLAC, and Opus and FLAC in percent
//                               of AAC; time = encoding the three files.

#include "AllocationCounter.h"
#include "RecorderTestSupport.h"
#include "platform/linux/recorder/AudioFileWriter.h"
#include "platform/linux/recorder/LevelMeter.h"
#include "platform/linux/recorder/RecorderController.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <numbers>
#include <random>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace sorvane;
using Clock = std::chrono::steady_clock;

constexpr int rate = 16000;

/// A voice-like signal: a 140 Hz voice with harmonics at syllable rate, breath noise, pauses.
std::vector<float> voiceLike(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> s(n, 0.0f);
    std::mt19937 random(7);
    std::normal_distribution<float> breath(0.0f, 0.004f);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        s[i] = breath(random);
        if (std::fmod(t, 1.3) > 0.8) {
            continue;
        }
        double voice = 0.0;
        for (int h = 1; h <= 12; ++h) {
            voice += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
        }
        s[i] += static_cast<float>(0.12 * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * t)) * voice);
    }
    return s;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_FinishAfterEncoding(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> audio = voiceLike(seconds);
    test::TemporaryFolder folder;
    const std::filesystem::path path = folder.path() / "bench.m4a";
    double bytes = 0.0;
    for (auto _ : state) {
        std::filesystem::remove(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        AudioFileWriter writer(fd, path);
        for (std::size_t i = 0; i < audio.size(); i += 320) { // 20 ms fragments, as captured
            writer.append(std::span(audio).subspan(i, std::min<std::size_t>(320, audio.size() - i)));
        }
        const auto start = Clock::now();
        writer.finish();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        bytes = static_cast<double>(writer.bytesWritten());
    }
    state.counters["kb_per_minute"] = bytes / 1000.0 / (seconds / 60.0);
}
BENCHMARK(BM_FinishAfterEncoding)
    ->Arg(60)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

/// About `seconds` of synthesized Japanese dictation as 16 kHz s16 mono, for pacat.
std::filesystem::path speechFile(const std::filesystem::path& folder, double seconds) {
    const auto wav = folder / "speech.wav";
    const auto once = folder / "once.raw";
    const auto loop = folder / "speech.raw";
    test::runProcess({"espeak-ng", "-v", "ja", "-s", "160", "-w", wav.string(),
                      "これは音声入力のテストです。今日はいい天気ですね。明日の会議は午後三時からです。"
                      "えーと、資料は共有フォルダに置いてあります。よろしくお願いします。"});
    test::runProcess({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-ar", "16000", "-ac", "1", "-f",
                      "s16le", once.string()});
    std::string bytes(std::filesystem::exists(once) ? std::filesystem::file_size(once) : 0, '\0');
    std::ifstream in(once, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream out(loop, std::ios::binary);
    for (double covered = 0.0; covered < seconds && !bytes.empty(); covered += bytes.size() / 2.0 / rate) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return loop;
}

/// The same speech as floats, cut to `seconds`.
std::vector<float> speechSamples(const std::filesystem::path& folder, double seconds) {
    const std::filesystem::path raw = speechFile(folder, seconds);
    std::vector<std::int16_t> pcm(std::filesystem::file_size(raw) / sizeof(std::int16_t));
    std::ifstream in(raw, std::ios::binary);
    in.read(reinterpret_cast<char*>(pcm.data()),
            static_cast<std::streamsize>(pcm.size() * sizeof(std::int16_t)));
    pcm.resize(std::min(pcm.size(), static_cast<std::size_t>(seconds * rate)));
    std::vector<float> samples(pcm.size());
    std::transform(pcm.begin(), pcm.end(), samples.begin(), [](std::int16_t v) { return v / 32768.0f; });
    return samples;
}

void BM_UploadSizePerMinute(benchmark::State& state) {
    constexpr double seconds = 60.0;
    test::TemporaryFolder folder;
    std::vector<float> speech = speechSamples(folder.path(), seconds);
    if (speech.size() < static_cast<std::size_t>(seconds * rate)) {
        state.SkipWithError("espeak-ng or ffmpeg gave no speech");
        return;
    }
    if (state.range(0) == 1) {
        std::mt19937 random(5);
        std::normal_distribution<float> noise(0.0f, 0.001f); // -60 dBFS RMS
        for (float& s : speech) {
            s += noise(random);
        }
    }
    const struct {
        UploadFormat format;
        const char* counter;
    } formats[] = {{UploadFormat::m4a, "aac_kb_per_minute"},
                   {UploadFormat::opus, "opus_kb_per_minute"},
                   {UploadFormat::flac, "flac_kb_per_minute"}};
    for (auto _ : state) {
        for (const auto& f : formats) {
            const std::filesystem::path path =
                folder.path() / ("upload" + std::string(namesOf(f.format).fileExtension));
            std::filesystem::remove(path);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            AudioFileWriter writer(fd, path, AudioFileWriter::Settings{.format = f.format});
            for (std::size_t i = 0; i < speech.size(); i += 320) { // 20 ms fragments, as captured
                writer.append(std::span(speech).subspan(i, std::min<std::size_t>(320, speech.size() - i)));
            }
            writer.finish();
            state.counters[f.counter] =
                static_cast<double>(writer.bytesWritten()) / 1000.0 / (seconds / 60.0);
        }
    }
    state.counters["opus_percent_of_aac"] =
        100.0 * state.counters["opus_kb_per_minute"] / state.counters["aac_kb_per_minute"];
    state.counters["flac_percent_of_aac"] =
        100.0 * state.counters["flac_kb_per_minute"] / state.counters["aac_kb_per_minute"];
}
BENCHMARK(BM_UploadSizePerMinute)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LiveRecording(benchmark::State& state, double seconds, int playerLatencyMs) {
    test::TemporaryFolder folder;
    test::ScopedEnvironment environment;
    environment.set("TMPDIR", folder.path().string());
    const auto speech = speechFile(folder.path(), seconds + 30.0);
    // A separate process plays the speech, so this process's CPU time is the recorder's alone.
    // The player's latency sets how often the null sink renders and so how small the chunks are
    // that its monitor hands to the recorder: 200 ms is an ordinary desktop playback latency;
    // 20 ms makes the monitor deliver about 400 chunks a second, more than a microphone does.
    test::ChildProcess player({"pacat", "--playback", "--latency-msec=" + std::to_string(playerLatencyMs),
                               "--format=s16le", "--rate=16000", "--channels=1", speech.string()});
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the sink works off what it rendered ahead
    for (auto _ : state) {
        RecorderController recorder;
        const double cpuBefore = cpuSeconds();
        const auto started = Clock::now();
        std::filesystem::path url;
        try {
            url = recorder.startRecording();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpuAtStop = cpuSeconds();
        const auto stopping = Clock::now();
        recorder.stopRecording();
        const auto stopped = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stopped - stopping).count());

        const double wall = std::chrono::duration<double>(stopping - started).count();
        const double captured = static_cast<double>(recorder.capturedFrameCount()) / rate;
        state.counters["cpu_percent"] = 100.0 * (cpuAtStop - cpuBefore) / wall;
        state.counters["kb_per_minute"] =
            static_cast<double>(std::filesystem::file_size(url)) / 1000.0 / (captured / 60.0);
        state.counters["captured_seconds"] = captured;
        std::filesystem::remove(url);
    }
    player.sendSignal(SIGTERM);
    player.wait();
}

void BM_MeterRead(benchmark::State& state) {
    LevelMeter meter(667);
    meter.push(voiceLike(0.1));
    test::AllocationCounter allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(meter.read());
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations.count()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MeterRead);

void BM_MeterPush(benchmark::State& state) {
    LevelMeter meter(667);
    const std::vector<float> fragment = voiceLike(0.02);
    test::AllocationCounter allocations;
    for (auto _ : state) {
        meter.push(fragment);
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations.count()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MeterPush);

double environmentNumber(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atof(text) > 0.0 ? std::atof(text) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = environmentNumber("SORVANE_BENCH_RECORD_SECONDS", 60.0);
    const auto recordings = static_cast<int>(environmentNumber("SORVANE_BENCH_RECORDINGS", 5.0));
    const int playerLatencyMs = static_cast<int>(environmentNumber("SORVANE_BENCH_PLAYER_LATENCY_MS", 200.0));
    benchmark::RegisterBenchmark("BM_LiveRecording", BM_LiveRecording, seconds, playerLatencyMs)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(recordings)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
