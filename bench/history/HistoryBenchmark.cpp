// Speed of the history, the work added to every finished recording and to opening its list:
//
// - AppendEntry: one entry appended to a history of 50 (one write and its flush to disk).
// - AppendEntryAtTheLimit: one entry appended to a full history of 100, which rewrites the index
//   with the newest 100 and replaces the old one (the steady state of a long-used history).
// - AppendEntryWithAudio: the same with a 100 kB recording moved in from another folder of the
//   same file system. Budget for all three: 2 ms.
// - ListHundred: reading and parsing a history of 100 entries with 200-character texts, what
//   'sorvane history' and the "履歴" menu do when they open. Budget: 50 ms.
//
// The folder is under $TMPDIR (or /tmp): point TMPDIR at a disk-backed folder to measure the
// flushes of a real disk rather than tmpfs.

#include "app/History.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace sorvane;
namespace fs = std::filesystem;

fs::path scratchFolder(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path folder = fs::path(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") /
                      ("sorvane-bench-history-" + std::to_string(::getpid())) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

HistoryEntry sampleEntry() {
    HistoryEntry entry;
    entry.timeMilliseconds = 1'800'000'000'000;
    entry.durationSeconds = 4.2;
    entry.outcome = HistoryOutcome::pasted;
    entry.stopSource = "carbon-hotkey";
    entry.windowClass = "org.kde.kate";
    std::string text;
    while (text.size() < 600) { // about 200 Japanese characters
        text += "今日は良い天気ですね。";
    }
    entry.text = text;
    return entry;
}

void fill(HistoryStore& store, int count) {
    for (int i = 0; i < count; ++i) {
        store.append(sampleEntry());
    }
}

void AppendEntry(benchmark::State& state) {
    const fs::path folder = scratchFolder("append");
    HistoryStore store(folder / "history", 1'000'000);
    fill(store, 50);
    std::size_t since = 0;
    for (auto _ : state) {
        store.append(sampleEntry());
        // Stay near 50 entries so every iteration measures the same append.
        if (++since == 50) {
            state.PauseTiming();
            store.clear();
            fill(store, 50);
            since = 0;
            state.ResumeTiming();
        }
    }
    fs::remove_all(folder.parent_path());
}
BENCHMARK(AppendEntry)->Unit(benchmark::kMicrosecond);

void AppendEntryAtTheLimit(benchmark::State& state) {
    const fs::path folder = scratchFolder("limit");
    HistoryStore store(folder / "history", 100);
    fill(store, 100);
    for (auto _ : state) {
        store.append(sampleEntry());
    }
    fs::remove_all(folder.parent_path());
}
BENCHMARK(AppendEntryAtTheLimit)->Unit(benchmark::kMicrosecond);

void AppendEntryWithAudio(benchmark::State& state) {
    const fs::path folder = scratchFolder("audio");
    HistoryStore store(folder / "history", 100);
    fill(store, 100);
    const std::string audio(100 * 1024, 'a');
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path file = folder / ("Sorvane-" + std::to_string(n++) + ".m4a");
        std::ofstream(file, std::ios::binary) << audio;
        HistoryEntry entry = sampleEntry();
        entry.outcome = HistoryOutcome::failed;
        state.ResumeTiming();
        store.append(entry, file);
    }
    fs::remove_all(folder.parent_path());
}
BENCHMARK(AppendEntryWithAudio)->Unit(benchmark::kMicrosecond);

void ListHundred(benchmark::State& state) {
    const fs::path folder = scratchFolder("list");
    HistoryStore store(folder / "history", 100);
    fill(store, 100);
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.entries());
    }
    fs::remove_all(folder.parent_path());
}
BENCHMARK(ListHundred)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
