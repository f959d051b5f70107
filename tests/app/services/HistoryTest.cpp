#include "app/History.h"

#include "ServicesTestSupport.h"
#include "app/platform/RecordingHistory.h"
#include "fakes/LogCapture.h"
#include "support/ChildProcess.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sorvane::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TemporaryFolder;

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

HistoryEntry entryWith(HistoryOutcome outcome, std::string text = {}) {
    HistoryEntry entry;
    entry.timeMilliseconds = 1'800'000'000'000;
    entry.durationSeconds = 2.5;
    entry.outcome = outcome;
    entry.reason = outcome == HistoryOutcome::failed ? "通信できませんでした" : "";
    entry.stopSource = "menu";
    entry.windowClass = "kate";
    entry.text = std::move(text);
    return entry;
}

fs::path audioIn(const fs::path& folder, const std::string& name) {
    const fs::path file = folder / name;
    testing::writeFile(file, "audio " + name);
    return file;
}

std::vector<std::uint64_t> idsOf(const std::vector<HistoryEntry>& entries) {
    std::vector<std::uint64_t> ids;
    for (const HistoryEntry& entry : entries) {
        ids.push_back(entry.id);
    }
    return ids;
}

std::vector<std::string> namesOf(const std::vector<fs::path>& files) {
    std::vector<std::string> names;
    for (const fs::path& file : files) {
        names.push_back(file.filename().string());
    }
    return names;
}

TEST(History, EntriesComeBackAsWrittenWithTheirAudioInAPrivateFolder) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    HistoryStore store(folder);
    const fs::path audio = audioIn(temporary.path(), "Sorvane-a.m4a");
    ::chmod(audio.c_str(), 0644);

    HistoryEntry failed = entryWith(HistoryOutcome::failed);
    const HistoryEntry first = store.append(failed, audio);
    const HistoryEntry second = store.append(entryWith(HistoryOutcome::pasted, "こんにちは\n\"引用\""));

    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(first.audioFile, "Sorvane-a.m4a");
    EXPECT_FALSE(fs::exists(audio));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "Sorvane-a.m4a"), 0600u);
    EXPECT_EQ(modeOf(folder / HistoryStore::indexFileName), 0600u);

    failed.id = 1;
    failed.audioFile = "Sorvane-a.m4a";
    const std::vector<HistoryEntry> entries = store.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], failed);
    EXPECT_EQ(entries[1], second);
    EXPECT_EQ(store.find("last"), second);
    EXPECT_EQ(store.find("1"), failed);
    EXPECT_EQ(store.find("3"), std::nullopt);
    EXPECT_EQ(store.find("1x"), std::nullopt);
    EXPECT_EQ(store.audioPath(*store.find("1")), folder / "Sorvane-a.m4a");

    store.clear();
    EXPECT_TRUE(store.entries().empty());
    EXPECT_TRUE(store.audioFiles().empty());
    EXPECT_EQ(store.append(entryWith(HistoryOutcome::pasted)).id, 1u) << "ids start again after a clear";
}

// A run killed between moving its recording in and writing the entry leaves audio no entry
// names: it is filed, so it can be listed and re-sent, and only once.
TEST(History, RecordingsNoEntryNamesAreFiledOnce) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    HistoryStore store(folder);
    store.append(entryWith(HistoryOutcome::failed), audioIn(temporary.path(), "Sorvane-listed.m4a"));
    audioIn(folder, "Sorvane-left.ogg");
    testing::writeFile(folder / "notes.txt", "not a recording");

    EXPECT_EQ(store.fileUnlistedRecordings(), 1u);
    const std::vector<HistoryEntry> entries = store.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].audioFile, "Sorvane-left.ogg");
    EXPECT_EQ(entries[1].outcome, HistoryOutcome::failed);
    EXPECT_EQ(entries[1].reason, "kept when the program stopped before recording it");
    EXPECT_EQ(modeOf(folder / "Sorvane-left.ogg"), 0600u);
    EXPECT_EQ(store.fileUnlistedRecordings(), 0u);
    EXPECT_EQ(store.entries().size(), 2u);
}

TEST(History, OnlyTheWordsThatDidNotArriveKeepTheirAudio) {
    struct Case {
        HistoryOutcome outcome;
        bool keeps;
        bool keepsWithAll;
    };
    const Case cases[] = {
        {HistoryOutcome::failed, true, true},
        {HistoryOutcome::leftOnClipboard, true, true},
        {HistoryOutcome::droppedAsHallucination, true, true},
        {HistoryOutcome::pasted, false, true},
        {HistoryOutcome::droppedAsSilence, false, false},
        {HistoryOutcome::cancelled, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.outcome)));
        EXPECT_EQ(historyKeepsAudio(c.outcome, false), c.keeps);
        EXPECT_EQ(historyKeepsAudio(c.outcome, true), c.keepsWithAll);
        EXPECT_EQ(historyOutcome(rawValue(c.outcome)), c.outcome);
    }
}

TEST(History, LinesThatAreNotCompleteEntriesAreSkippedAndNeverPointOutsideTheFolder) {
    HistoryEntry entry = entryWith(HistoryOutcome::failed);
    entry.id = 7;
    entry.audioFile = "../../etc/passwd";
    const std::optional<HistoryEntry> parsed = parseHistoryLine(historyLine(entry));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->audioFile, "");

    for (const char* line :
         {"", "{", "[]", "{\"id\":1}", "{\"id\":1,\"time\":0,\"duration\":0,\"outcome\":\"lost\"}",
          "{\"id\":\"1\",\"time\":0,\"duration\":0,\"outcome\":\"pasted\"}"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parseHistoryLine(line), std::nullopt);
    }
}

TEST(History, ATornLastLineIsIgnoredByReadersAndCutOffByTheNextWriter) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    HistoryStore store(folder);
    store.append(entryWith(HistoryOutcome::pasted, "一"));
    store.append(entryWith(HistoryOutcome::pasted, "二"));
    {
        std::ofstream index(folder / HistoryStore::indexFileName, std::ios::app | std::ios::binary);
        index << "garbage that is no entry\n";
        index << historyLine(entryWith(HistoryOutcome::pasted, "torn")).substr(0, 30);
    }
    EXPECT_EQ(idsOf(store.entries()), (std::vector<std::uint64_t>{1, 2}));

    const HistoryEntry third = store.append(entryWith(HistoryOutcome::pasted, "三"));
    EXPECT_EQ(third.id, 3u);
    const std::vector<HistoryEntry> entries = store.entries();
    EXPECT_EQ(idsOf(entries), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(entries.back().text, "三");
}

// 150 dictations with a limit of 100: the newest 100 entries stay, and only their audio.
TEST(History, TheLimitHoldsForEntriesAndTheirAudio) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    HistoryStore store(folder, 100);
    std::vector<std::string> expectedAudio;
    for (int i = 1; i <= 150; ++i) {
        const bool failed = i % 3 == 0;
        const std::string name = "Sorvane-" + std::to_string(1000 + i) + ".m4a";
        const HistoryEntry entry =
            failed ? store.append(entryWith(HistoryOutcome::failed), audioIn(temporary.path(), name))
                   : store.append(entryWith(HistoryOutcome::pasted, "text " + std::to_string(i)));
        ASSERT_EQ(entry.id, static_cast<std::uint64_t>(i));
        if (failed && i > 50) {
            expectedAudio.push_back(name);
        }
    }
    const std::vector<HistoryEntry> entries = store.entries();
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front().id, 51u);
    EXPECT_EQ(entries.back().id, 150u);
    EXPECT_EQ(namesOf(store.audioFiles()), expectedAudio);

    // A lower limit set later trims at the next entry.
    HistoryStore smaller(folder, 10);
    smaller.append(entryWith(HistoryOutcome::cancelled));
    EXPECT_EQ(idsOf(smaller.entries()).front(), 142u);
    EXPECT_EQ(smaller.entries().size(), 10u);
    EXPECT_EQ(namesOf(smaller.audioFiles()),
              (std::vector<std::string>{"Sorvane-1144.m4a", "Sorvane-1147.m4a", "Sorvane-1150.m4a"}));
}

/// Runs `body` in a forked child and returns its exit status (as waitpid gives it).
template <typename Body> int inChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A writer killed at any moment leaves a history whose every entry is complete and which holds
// the newest entry it had finished; the next writer goes on from there.
TEST(History, AWriterKilledMidWriteLeavesTheNewestCompleteEntry) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        int pipeFDs[2];
        ASSERT_EQ(::pipe(pipeFDs), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFDs[0]);
            HistoryStore store(folder, 20);
            for (std::size_t n = 0;; ++n) {
                // Lines of many lengths, so that the kill lands in every part of a write.
                const HistoryEntry written =
                    store.append(entryWith(HistoryOutcome::pasted, std::string(200 + (n * 97) % 4000, 'x')));
                const std::uint64_t id = written.id;
                if (::write(pipeFDs[1], &id, sizeof id) != sizeof id) {
                    ::_exit(1);
                }
            }
        }
        ::close(pipeFDs[1]);
        std::uint64_t lastCommitted = 0;
        std::uint64_t id = 0;
        // Let it write a while, then kill it wherever it is.
        for (int i = 0; i < 40 + round * 37 && ::read(pipeFDs[0], &id, sizeof id) == sizeof id; ++i) {
            lastCommitted = id;
        }
        ::kill(pid, SIGKILL);
        while (::read(pipeFDs[0], &id, sizeof id) == sizeof id) {
            lastCommitted = id;
        }
        ::close(pipeFDs[0]);
        ::waitpid(pid, nullptr, 0);

        HistoryStore store(folder, 20);
        const std::vector<HistoryEntry> entries = store.entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_GE(entries.back().id, lastCommitted) << "an entry the writer had finished is missing";
        EXPECT_LE(entries.size(), 20u);
        for (std::size_t i = 1; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].id, entries[i - 1].id + 1) << "a gap or a corrupt line";
        }
        const std::uint64_t next = store.append(entryWith(HistoryOutcome::failed)).id;
        EXPECT_EQ(next, store.entries().back().id);
        EXPECT_EQ(store.entries().back().outcome, HistoryOutcome::failed);
    }
}

// The file-size limit stands in for a full disk: the write fails, the history stays as it was,
// and a later write (with room again) goes on.
TEST(History, AFullDiskLeavesTheHistoryAsItWasAndALaterWriteGoesOn) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    HistoryStore store(folder);
    store.append(entryWith(HistoryOutcome::pasted, "before"));
    const std::uintmax_t size = fs::file_size(folder / HistoryStore::indexFileName);

    const int status = inChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{size + 40, size + 40};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            store.append(entryWith(HistoryOutcome::pasted, std::string(500, 'y')));
        } catch (const std::system_error& error) {
            ::_exit(error.code().value() == EFBIG ? 7 : 8);
        }
        ::_exit(9);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the write should have failed with EFBIG";
    EXPECT_EQ(fs::file_size(folder / HistoryStore::indexFileName), size) << "the half-written line stays";
    EXPECT_EQ(store.append(entryWith(HistoryOutcome::pasted, "after")).id, 2u);
    EXPECT_EQ(store.entries().size(), 2u);
}

TEST(History, TheLocalHistoryLogsAWriteItCouldNotMakeAndKeepsTheAudioFindable) {
    TemporaryFolder temporary;
    auto settings = std::make_shared<testing::MapSettings>();
    LocalRecordingHistory history(settings);
    const fs::path folder = HistoryStore::defaultFolder();
    HistoryStore(folder).clear();
    // The folder cannot be made: a file stands in its place.
    fs::remove_all(folder);
    testing::writeFile(folder, "not a folder");
    fakes::LogCapture log;
    FinishedRecording recording;
    recording.outcome = HistoryOutcome::failed;
    recording.audio = audioIn(temporary.path(), "Sorvane-full.m4a");
    recording.keepAudio = true;
    EXPECT_EQ(history.record(recording).audio, recording.audio);
    EXPECT_TRUE(fs::exists(recording.audio));
    EXPECT_THAT(log.lines(), Contains(HasSubstr("history could not be written error=")));
    fs::remove(folder);
}

TEST(History, TheLocalHistoryFilesTheOldKeptRecordingsAndFollowsTheSettings) {
    TemporaryFolder temporary;
    const fs::path old = LocalRecordingHistory::oldKeptRecordingsFolder();
    fs::create_directories(old);
    audioIn(old, "Sorvane-old1.m4a");
    HistoryStore(HistoryStore::defaultFolder()).clear();

    auto settings = std::make_shared<testing::MapSettings>();
    settings->values[LocalRecordingHistory::limitSettingKey] = "2";
    LocalRecordingHistory history(settings);
    FinishedRecording pasted;
    pasted.outcome = HistoryOutcome::pasted;
    pasted.text = "届いた";
    pasted.audio = audioIn(temporary.path(), "Sorvane-p.m4a");
    EXPECT_EQ(history.record(pasted).audio, fs::path());
    EXPECT_FALSE(fs::exists(pasted.audio)) << "a recording not kept is deleted";
    EXPECT_FALSE(fs::exists(old));

    HistoryStore store(HistoryStore::defaultFolder());
    std::vector<HistoryEntry> entries = store.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].audioFile, "Sorvane-old1.m4a");
    EXPECT_EQ(entries[1].text, "届いた");

    FinishedRecording failed;
    failed.outcome = HistoryOutcome::failed;
    failed.audio = audioIn(temporary.path(), "Sorvane-f.m4a");
    failed.keepAudio = true;
    EXPECT_EQ(history.record(failed).audio, HistoryStore::defaultFolder() / "Sorvane-f.m4a");
    EXPECT_EQ(namesOf(store.audioFiles()), std::vector<std::string>{"Sorvane-f.m4a"}) << "limit 2";

    for (const auto& [value, limit] : std::vector<std::pair<std::string, std::size_t>>{
             {"5", 5}, {" 7 ", 7}, {"0", 100}, {"-3", 100}, {"many", 100}}) {
        settings->values[LocalRecordingHistory::limitSettingKey] = value;
        EXPECT_EQ(LocalRecordingHistory::limit(*settings), limit) << value;
    }
    EXPECT_FALSE(LocalRecordingHistory::keepsPastedAudio(*settings));
    settings->values[LocalRecordingHistory::keepAudioSettingKey] = "all";
    EXPECT_TRUE(LocalRecordingHistory::keepsPastedAudio(*settings));
    store.clear();
}

// Readers take no lock: while a writer appends and trims, every read is a consistent run of
// complete entries.
TEST(History, ConcurrentReadersSeeOnlyCompleteConsistentEntries) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    HistoryStore(folder, 30).append(entryWith(HistoryOutcome::pasted, "start"));
    // The writer is another process, as `sorvane history` runs beside the application. It is
    // forked before the readers start and waits on a pipe for them: a child forked while other
    // threads run inherits every lock they held at that moment, never to be released (under
    // AddressSanitizer, whose allocator has no fork handler, that hung the writer).
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) {
            ::_exit(2);
        }
        try {
            HistoryStore store(folder, 30);
            for (int i = 0; i < 300; ++i) {
                store.append(entryWith(HistoryOutcome::pasted, "entry " + std::to_string(i)));
            }
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(go[0]);
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};
    std::atomic<int> readsWhileWriting{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            const HistoryStore store(folder, 30);
            while (!done) {
                const std::vector<HistoryEntry> entries = store.entries();
                ++reads;
                if (!entries.empty() && entries.back().id > 1 && entries.back().id < 301) {
                    ++readsWhileWriting;
                }
                bool ok = !entries.empty() && entries.size() <= 30;
                for (std::size_t i = 1; ok && i < entries.size(); ++i) {
                    ok = entries[i].id == entries[i - 1].id + 1;
                }
                if (!ok) {
                    ++badReads;
                }
            }
        });
    }
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ::waitpid(writer, &status, 0);
    done = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(readsWhileWriting.load(), 0) << "no read fell between the writer's first and last entry";
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(HistoryStore(folder, 30).entries().back().id, 301u);
}

} // namespace
} // namespace sorvane::test
