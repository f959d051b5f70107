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

// Masks off the file type bits, so the result compares directly with values such as 0600. If stat
// fails, the zeroed struct gives 0 and the expectation marks the test failed without stopping it.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

// Leaves id and audioFile at their defaults because append fills them in. The fixed time and
// duration let whole entries be compared with ==, and only a failed entry carries a reason.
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

// The content includes the name, so two files differ. Called with the history folder itself, it
// plants a recording there without going through append.
fs::path audioIn(const fs::path& folder, const std::string& name) {
    const fs::path file = folder / name;
    testing::writeFile(file, "audio " + name);
    return file;
}

// Keeps the order of the entries, so a comparison with a list of ids checks the sequence as well
// as the membership.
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
    // The text holds a line break and quotes, which the index has to escape: a raw line break
    // would split the entry over two lines.
    const HistoryEntry second = store.append(entryWith(HistoryOutcome::pasted, "こんにちは\n\"引用\""));

    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(first.audioFile, "Sorvane-a.m4a");
    // The audio is moved, not copied. It was set to 0644 beforehand, so the 0600 below shows that
    // append tightens the mode instead of carrying the old one over.
    EXPECT_FALSE(fs::exists(audio));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "Sorvane-a.m4a"), 0600u);
    EXPECT_EQ(modeOf(folder / HistoryStore::indexFileName), 0600u);

    // These are the two fields that append assigned. With them set by hand, the entry can be
    // compared whole with what was read from disk.
    failed.id = 1;
    failed.audioFile = "Sorvane-a.m4a";
    const std::vector<HistoryEntry> entries = store.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], failed);
    EXPECT_EQ(entries[1], second);
    // A key is either the word last or a complete id. An id that does not exist and a number with
    // trailing characters both find nothing, so 1x must not be read as 1.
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
    // Does not count as a recording, so the call below reports 1 and not 2.
    testing::writeFile(folder / "notes.txt", "not a recording");

    EXPECT_EQ(store.fileUnlistedRecordings(), 1u);
    const std::vector<HistoryEntry> entries = store.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].audioFile, "Sorvane-left.ogg");
    EXPECT_EQ(entries[1].outcome, HistoryOutcome::failed);
    EXPECT_EQ(entries[1].reason, "kept when the program stopped before recording it");
    EXPECT_EQ(modeOf(folder / "Sorvane-left.ogg"), 0600u);
    // The first call wrote an entry that names the file, so a second pass finds nothing left to
    // file and adds no duplicate.
    EXPECT_EQ(store.fileUnlistedRecordings(), 0u);
    EXPECT_EQ(store.entries().size(), 2u);
}

TEST(History, OnlyTheWordsThatDidNotArriveKeepTheirAudio) {
    struct Case {
        HistoryOutcome outcome;
        bool keeps;
        bool keepsWithAll;
    };
    // The second column is the answer with the keep-all flag off, the third with it on. The flag
    // changes the answer for pasted alone: silence and cancelled recordings lose their audio even
    // with it on.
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
        // The raw value has to convert back to the same outcome, since the index stores outcomes
        // as text.
        EXPECT_EQ(historyOutcome(rawValue(c.outcome)), c.outcome);
    }
}

TEST(History, LinesThatAreNotCompleteEntriesAreSkippedAndNeverPointOutsideTheFolder) {
    // A name in the folder, or a recording left where it was made; nothing else.
    for (const auto& [audio, kept] : std::vector<std::pair<std::string, bool>>{
             {"Sorvane-a.m4a", true},
             {"/tmp/Sorvane-5F0C.m4a", true},
             {"/var/tmp/user/Sorvane-5F0C.flac", true},
             {"../../etc/passwd", false},
             {"/etc/passwd", false},
             {"/home/user/.ssh/Sorvane-key", false},
             {"/tmp/../home/user/Sorvane-5F0C.m4a", false},
             {"/tmp//Sorvane-5F0C.m4a", false},
             {"tmp/Sorvane-5F0C.m4a", false},
             {"/tmp/recording.m4a", false},
             {std::string("Sorvane-a.m4a\0/../x", 20), false},
             {"..", false},
         }) {
        SCOPED_TRACE(audio);
        HistoryEntry entry = entryWith(HistoryOutcome::failed);
        entry.id = 7;
        entry.audioFile = audio;
        const std::optional<HistoryEntry> parsed = parseHistoryLine(historyLine(entry));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->audioFile, kept ? audio : "");
    }

    for (const char* line :
         {"", "{", "[]", "{\"id\":1}", "{\"id\":1,\"time\":0,\"duration\":0,\"outcome\":\"lost\"}",
          "{\"id\":\"1\",\"time\":0,\"duration\":0,\"outcome\":\"pasted\"}"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parseHistoryLine(line), std::nullopt);
    }
}

// A number beyond what its field holds (UBSan saw such a conversion) is a corrupt line: skipped and
// logged, never read as another number.
TEST(History, ANumberOutOfItsFieldsRangeMakesACorruptLineNeverAnotherNumber) {
    const auto line = [](const std::string& id, const std::string& time, const std::string& duration) {
        return R"({"id":)" + id + R"(,"time":)" + time + R"(,"duration":)" + duration +
               R"(,"outcome":"failed","reason":"r"})";
    };
    const std::string ok = "1800000000000";
    struct Case {
        const char* name;
        std::string line;
        const char* problem; ///< the start of the reason; nullptr: an entry
    };
    const Case cases[] = {
        {"the smallest id", line("1", ok, "2.5"), nullptr},
        {"the largest id", line("9007199254740991", ok, "2.5"), nullptr},
        {"the first and last times, no length", line("3", "0", "0"), nullptr},
        {"the last time", line("3", "253402300799999", "1000000"), nullptr},
        {"a whole number for the length", line("3", ok, "4"), nullptr},
        {"a negative id", line("-5", ok, "2.5"), "id is not a whole number from 1 to 9007199254740991"},
        {"id 0", line("0", ok, "2.5"), "id is not"},
        {"an id past 2^53", line("9007199254740992", ok, "2.5"), "id is not"},
        {"an id past 64 bits", line("18446744073709551616", ok, "2.5"), "id is not"},
        {"an id as 1e20", line("1e20", ok, "2.5"), "id is not"},
        {"a fractional id", line("1.5", ok, "2.5"), "id is not"},
        {"an id as text", line(R"("1")", ok, "2.5"), "id is not"},
        {"no id", R"({"time":0,"duration":0,"outcome":"failed"})", "id is not"},
        {"a negative time", line("1", "-1", "2.5"),
         "time is not a whole number of milliseconds from 0 to 253402300799999"},
        {"a time after year 9999", line("1", "253402300800000", "2.5"), "time is not"},
        {"a time of 2^63", line("1", "9223372036854775808", "2.5"), "time is not"},
        {"a time as 1e20", line("1", "1e20", "2.5"), "time is not"},
        {"a fractional time", line("1", "1800000000000.5", "2.5"), "time is not"},
        {"a negative length", line("1", ok, "-0.1"), "duration is not a number of seconds from 0 to 1000000"},
        {"a length of 1e300", line("1", ok, "1e300"), "duration is not"},
        {"a length as text", line("1", ok, R"("2.5")"), "duration is not"},
        {"a length of null", line("1", ok, "null"), "duration is not"},
        {"a number past a double", line("1", ok, "1e999"), "not JSON"},
        {"an unknown outcome", R"({"id":1,"time":0,"duration":0,"outcome":"lost"})",
         "outcome is not one of the outcomes"},
        {"a number for a text", R"({"id":1,"time":0,"duration":0,"outcome":"failed","reason":5})",
         "reason is not text"},
        {"a number for the audio", R"({"id":1,"time":0,"duration":0,"outcome":"failed","audio":7})",
         "audio is not text"},
        {"an array", "[1]", "not a JSON object"},
    };
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    std::string index;
    std::size_t entries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HistoryLineReading reading = readHistoryLine(c.line);
        EXPECT_EQ(reading.entry.has_value(), c.problem == nullptr);
        if (c.problem) {
            EXPECT_THAT(reading.problem, ::testing::StartsWith(c.problem));
        } else {
            EXPECT_EQ(reading.problem, "");
            EXPECT_EQ(parseHistoryLine(historyLine(*reading.entry)), reading.entry)
                << "written back unchanged";
            ++entries;
        }
        index += c.line + "\n";
    }
    testing::writeFile(folder / HistoryStore::indexFileName, index);

    // Through the store: the entries are read, the rest is logged once, not at every read.
    fakes::LogCapture log;
    const HistoryStore store(folder);
    EXPECT_EQ(store.entries().size(), entries);
    EXPECT_EQ(store.entries().size(), entries);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "history skipped corrupt lines count=" + std::to_string(std::size(cases) - entries) +
                  " first=6 reason=id is not a whole number from 1 to 9007199254740991"});
}

// The new id is one more than the largest of the whole file, wherever it stands, and the file
// keeps every line it had (but a torn one).
TEST(History, TheNewIdIsAboveEveryIdInTheFileAndNoLineIsLost) {
    const auto line = [](std::uint64_t id) {
        HistoryEntry entry = entryWith(HistoryOutcome::pasted, "entry " + std::to_string(id));
        entry.id = id;
        return historyLine(entry);
    };
    struct Case {
        const char* name;
        std::string index;
        std::uint64_t id;
        std::string kept; ///< what the file starts with afterwards
    };
    const std::string lowLast = line(1) + "\n" + line(7) + "\n" + line(3) + "\n";
    const std::string corruptLast = line(1) + "\n" + line(2) + "\n" +
                                    R"({"id":1e20,"time":0,"duration":0,"outcome":"failed"})" + "\n" +
                                    R"({"id":-5,"time":0,"duration":0,"outcome":"failed"})" + "\n";
    const Case cases[] = {
        {"a last line with a lower id", lowLast, 8, lowLast},
        {"corrupt lines with ids out of range", corruptLast, 3, corruptLast},
        {"a whole last entry without its newline", line(1) + "\n" + line(9), 10,
         line(1) + "\n" + line(9) + "\n"},
        {"a torn last line", line(4) + "\n" + line(5).substr(0, 25), 5, line(4) + "\n"},
        {"an empty file", "", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temporary;
        const fs::path folder = temporary.path() / "history";
        testing::writeFile(folder / HistoryStore::indexFileName, c.index);
        HistoryStore store(folder);
        const HistoryEntry written = store.append(entryWith(HistoryOutcome::failed));
        EXPECT_EQ(written.id, c.id);
        EXPECT_EQ(testing::readFile(folder / HistoryStore::indexFileName),
                  c.kept + historyLine(written) + "\n");
        EXPECT_EQ(store.append(entryWith(HistoryOutcome::failed)).id, c.id + 1);
    }

    // When every id is taken, nothing is written (and the history says how to start again).
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    const std::string full = line(HistoryEntry::maximumID) + "\n";
    testing::writeFile(folder / HistoryStore::indexFileName, full);
    HistoryStore store(folder);
    EXPECT_THROW(store.append(entryWith(HistoryOutcome::failed)), std::system_error);
    EXPECT_EQ(testing::readFile(folder / HistoryStore::indexFileName), full);
}

// An index larger than a reader reads (one left by a limit of a million, say): readers see its
// newest entries, and a writer reads it whole, so it neither cuts it at the reader's limit nor
// gives an id twice, and trims it only by entries it read.
TEST(History, AnIndexLargerThanAReaderReadsLosesNothingToAWrite) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    const fs::path index = folder / HistoryStore::indexFileName;
    constexpr std::uint64_t lines = 80; // of 1 MiB each: 80 MiB, beyond the 64 MiB a reader reads
    std::string text;
    for (std::uint64_t id = 1; id <= lines; ++id) {
        HistoryEntry entry = entryWith(HistoryOutcome::failed, std::string(1024 * 1024, 'x'));
        entry.id = id;
        // Every tenth kept its audio; the ids run downwards at the end.
        if (id % 10 == 0) {
            entry.audioFile = "Sorvane-" + std::to_string(id) + ".m4a";
            audioIn(folder, entry.audioFile);
        }
        if (id == lines) {
            entry.id = 5;
        }
        text += historyLine(entry) + "\n";
    }
    testing::writeFile(index, text);

    const std::vector<HistoryEntry> newest = HistoryStore(folder).entries();
    ASSERT_FALSE(newest.empty());
    EXPECT_LT(newest.size(), lines);
    EXPECT_EQ(newest.back().id, 5u);
    EXPECT_EQ(newest[newest.size() - 2].id, lines - 1);

    // Within the limit: appended, every old line kept as it was.
    const HistoryEntry appended = HistoryStore(folder, 100).append(entryWith(HistoryOutcome::pasted));
    EXPECT_EQ(appended.id, lines) << "one more than the largest id of the whole file";
    text += historyLine(appended) + "\n";
    EXPECT_EQ(fs::file_size(index), text.size());
    EXPECT_EQ(testing::readFile(index), text);

    // Trimming would keep more than a reader reads: nothing is dropped.
    fakes::LogCapture log;
    const HistoryEntry untrimmed = HistoryStore(folder, 70).append(entryWith(HistoryOutcome::pasted));
    EXPECT_EQ(untrimmed.id, lines + 1);
    text += historyLine(untrimmed) + "\n";
    EXPECT_EQ(testing::readFile(index), text);
    EXPECT_THAT(log.lines(), Contains("history not trimmed: its newest entries hold more than 64 MiB"));
    EXPECT_EQ(HistoryStore(folder).audioFiles().size(), lines / 10);

    // Trimmed to 10: the newest nine and the new one stay, with their audio only.
    log.clear();
    const HistoryEntry last = HistoryStore(folder, 10).append(entryWith(HistoryOutcome::pasted));
    EXPECT_EQ(last.id, lines + 2);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"history trimmed lines=73 limit=10"});
    const std::vector<HistoryEntry> kept = HistoryStore(folder).entries();
    EXPECT_EQ(idsOf(kept), (std::vector<std::uint64_t>{74, 75, 76, 77, 78, 79, 5, 80, 81, 82}));
    EXPECT_EQ(namesOf(HistoryStore(folder).audioFiles()), std::vector<std::string>{"Sorvane-80.m4a"})
        << "the audio of the entries left out went with them";
}

TEST(History, ATornLastLineIsIgnoredByReadersAndCutOffByTheNextWriter) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    HistoryStore store(folder);
    store.append(entryWith(HistoryOutcome::pasted, "一"));
    store.append(entryWith(HistoryOutcome::pasted, "二"));
    {
        // Writes to the index behind the store's back. The inner scope closes the stream, so the
        // bytes are in the file before entries() reads it.
        std::ofstream index(folder / HistoryStore::indexFileName, std::ios::app | std::ios::binary);
        index << "garbage that is no entry\n";
        // Thirty characters of a line with no line break after them, as an interrupted write would
        // leave. An append that merely added to the file would join its own entry to this
        // fragment, and both would be unreadable.
        index << historyLine(entryWith(HistoryOutcome::pasted, "torn")).substr(0, 30);
    }
    EXPECT_EQ(idsOf(store.entries()), (std::vector<std::uint64_t>{1, 2}));

    const HistoryEntry third = store.append(entryWith(HistoryOutcome::pasted, "三"));
    // Neither the garbage line nor the fragment uses up an id, so the next one is 3.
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
        // Every third entry fails and brings audio, so entries with and without a file are trimmed
        // side by side.
        const bool failed = i % 3 == 0;
        const std::string name = "Sorvane-" + std::to_string(1000 + i) + ".m4a";
        const HistoryEntry entry =
            failed ? store.append(entryWith(HistoryOutcome::failed), audioIn(temporary.path(), name))
                   : store.append(entryWith(HistoryOutcome::pasted, "text " + std::to_string(i)));
        // Ids go on counting after trimming starts: entry 101 gets id 101 although only 100
        // entries stay.
        ASSERT_EQ(entry.id, static_cast<std::uint64_t>(i));
        // Entries 51 to 150 survive the limit. The failed ones among them are 51, 54 and so on up
        // to 150, which makes 34 audio files.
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
    // This entry gets id 151, so a limit of 10 leaves 142 to 151. The multiples of three in that
    // range are 144, 147 and 150, which are the three files expected below.
    smaller.append(entryWith(HistoryOutcome::cancelled));
    EXPECT_EQ(idsOf(smaller.entries()).front(), 142u);
    EXPECT_EQ(smaller.entries().size(), 10u);
    EXPECT_EQ(namesOf(smaller.audioFiles()),
              (std::vector<std::string>{"Sorvane-1144.m4a", "Sorvane-1147.m4a", "Sorvane-1150.m4a"}));
}

/// Runs `body` in a forked child and returns its exit status (as waitpid gives it).
template <typename Body> int inChild(Body body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips exit handlers and the flushing of stdio buffers
    // inherited from the parent, so it cannot repeat the test program's own output or teardown.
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
    // The rounds share one folder, so from the second round on the writer starts from a history
    // that an earlier kill left behind.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        int pipeFDs[2];
        ASSERT_EQ(::pipe(pipeFDs), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFDs[0]);
            HistoryStore store(folder, 20);
            // Has no end of its own, since the parent kills the process. The text length moves in
            // steps of 97 and wraps at 4000: n = 41 gives 4177 characters and n = 42 gives 274.
            for (std::size_t n = 0;; ++n) {
                // Lines of many lengths, so that the kill lands in every part of a write.
                const HistoryEntry written =
                    store.append(entryWith(HistoryOutcome::pasted, std::string(200 + (n * 97) % 4000, 'x')));
                const std::uint64_t id = written.id;
                // The id is sent only after append has returned, so an id that reaches the parent
                // belongs to an entry the writer had finished.
                if (::write(pipeFDs[1], &id, sizeof id) != sizeof id) {
                    ::_exit(1);
                }
            }
        }
        ::close(pipeFDs[1]);
        // The newest id the child reported. The parent reads up to 40 ids in round 0 and up to 188
        // in round 4 before it kills, so the kills land at different points.
        std::uint64_t lastCommitted = 0;
        std::uint64_t id = 0;
        // Let it write a while, then kill it wherever it is.
        for (int i = 0; i < 40 + round * 37 && ::read(pipeFDs[0], &id, sizeof id) == sizeof id; ++i) {
            lastCommitted = id;
        }
        ::kill(pid, SIGKILL);
        // Drains the ids that were still in the pipe at the kill. The loop ends because the parent
        // closed its own write end: with the child's end gone too, read returns 0 instead of
        // blocking.
        while (::read(pipeFDs[0], &id, sizeof id) == sizeof id) {
            lastCommitted = id;
        }
        ::close(pipeFDs[0]);
        ::waitpid(pid, nullptr, 0);

        HistoryStore store(folder, 20);
        const std::vector<HistoryEntry> entries = store.entries();
        ASSERT_FALSE(entries.empty());
        // Greater is allowed as well, because the kill can fall after an append has finished but
        // before its id was sent.
        EXPECT_GE(entries.back().id, lastCommitted) << "an entry the writer had finished is missing";
        EXPECT_LE(entries.size(), 20u);
        for (std::size_t i = 1; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].id, entries[i - 1].id + 1) << "a gap or a corrupt line";
        }
        // The append has to work on whatever the killed writer left, and its entry must come out
        // as the newest.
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

    // The size limit and the signal setting apply to the whole process, so they are set in a child
    // and do not touch the parent's later writes.
    const int status = inChild([&] {
        // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
        // and the store can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        // Leaves room for 40 more bytes, while the new line holds 500 characters of text, so the
        // write stops partway through the line.
        const rlimit limit{size + 40, size + 40};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit status tells the parent what happened: 7 for the expected error, 8 for another
        // system error, 9 if append did not throw.
        try {
            store.append(entryWith(HistoryOutcome::pasted, std::string(500, 'y')));
        } catch (const std::system_error& error) {
            ::_exit(error.code().value() == EFBIG ? 7 : 8);
        }
        ::_exit(9);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the write should have failed with EFBIG";
    // Checked before the next append, so it is the failed append itself that must have cut the
    // partial line off again.
    EXPECT_EQ(fs::file_size(folder / HistoryStore::indexFileName), size) << "the half-written line stays";
    // The failed entry did not use up an id.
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
    // The test keeps its own pointer to the settings and changes them further down.
    settings->values[LocalRecordingHistory::limitSettingKey] = "2";
    LocalRecordingHistory history(settings);
    FinishedRecording pasted;
    pasted.outcome = HistoryOutcome::pasted;
    pasted.text = "届いた";
    pasted.audio = audioIn(temporary.path(), "Sorvane-p.m4a");
    // An empty path means that no audio was kept.
    EXPECT_EQ(history.record(pasted).audio, fs::path());
    EXPECT_FALSE(fs::exists(pasted.audio)) << "a recording not kept is deleted";
    // By the time the first record call returns, the old folder's recording has been filed as an
    // entry ahead of the new one, and the folder itself is gone.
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
    // The third entry pushes out the oldest, Sorvane-old1.m4a, together with its audio. Of the two
    // that stay, the pasted one has no file.
    EXPECT_EQ(namesOf(store.audioFiles()), std::vector<std::string>{"Sorvane-f.m4a"}) << "limit 2";

    // Spaces around a number are accepted. Zero, a negative number and a word give the default of
    // 100 instead of a history that keeps nothing.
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

// A limit beyond the largest is taken as the largest, not as the default: who asked for a million
// entries must not lose all but a hundred. Said once.
TEST(History, ALimitAboveTheLargestIsTakenAsTheLargestAndSaidOnce) {
    testing::MapSettings settings;
    fakes::LogCapture log;
    for (const auto& [value, limit] : std::vector<std::pair<std::string, std::size_t>>{
             {"10000", 10000}, {"1000000", 10000}, {"1000000", 10000}, {"99999999999999999999999", 10000}}) {
        settings.values[LocalRecordingHistory::limitSettingKey] = value;
        EXPECT_EQ(LocalRecordingHistory::limit(settings), limit) << value;
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"history limit clamped value=1000000 used=10000",
                                                     "history limit clamped value=99999999999999999999999 "
                                                     "used=10000"}));
    EXPECT_EQ(HistoryStore("/nowhere", 1'000'000).limit(), HistoryStore::maximumLimit);
    EXPECT_EQ(HistoryStore("/nowhere", 0).limit(), 1u);
}

/// Whether `a` and `b` are on different file systems.
bool onDifferentFileSystems(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev != second.st_dev;
}

// A recording whose words did not reach the user is never lost to a history folder it cannot get
// into (a full disk): it stays where it was made, its entry names it there (so it is listed, can
// be sent again and goes with its entry), and the log says why.
TEST(History, ARecordingThatCannotBeMovedInStaysWhereItIsAndItsEntryNamesIt) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";

    // Something else already holds its name in the history folder: the move fails.
    const fs::path blocked = audioIn(temporary.path(), "Sorvane-blocked.m4a");
    fs::create_directories(folder / "Sorvane-blocked.m4a");
    HistoryStore store(folder, 3);
    fakes::LogCapture log;
    const HistoryEntry entry = store.append(entryWith(HistoryOutcome::failed), blocked);
    EXPECT_EQ(entry.audioFile, blocked.string());
    EXPECT_EQ(testing::readFile(blocked), "audio Sorvane-blocked.m4a") << "left as it was";
    EXPECT_EQ(store.audioPath(*store.find("last")), blocked);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"history audio not moved path=" + blocked.string() +
                                                    " error=Is a directory; the entry names it where it is"});

    // Trimmed, its entry takes the recording with it; a cleared history leaves none behind.
    fs::remove(folder / "Sorvane-blocked.m4a");
    for (int i = 0; i < 3; ++i) {
        store.append(entryWith(HistoryOutcome::pasted));
    }
    EXPECT_FALSE(fs::exists(blocked));
    const fs::path again = audioIn(temporary.path(), "Sorvane-again.m4a");
    fs::create_directories(folder / "Sorvane-again.m4a");
    store.append(entryWith(HistoryOutcome::failed), again);
    fs::remove(folder / "Sorvane-again.m4a");
    store.clear();
    EXPECT_FALSE(fs::exists(again));
    EXPECT_TRUE(store.entries().empty());
}

// The copy to another file system (the temporary folder is often a tmpfs) fails part-way: the
// file-size limit stands in for a full disk, in a child so that the test keeps its own limit.
TEST(History, ARecordingWhoseCopyFailsPartWayStaysWholeWhereItWas) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "history";
    const fs::path elsewhere = "/dev/shm";
    if (!onDifferentFileSystems(elsewhere, temporary.path()) || ::access(elsewhere.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no writable file system beside the temporary folder at " << elsewhere;
    }
    const fs::path big = elsewhere / ("Sorvane-" + std::to_string(::getpid()) + "-full.m4a");
    testing::writeFile(big, std::string(256 * 1024, 'a'));
    const int status = inChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const HistoryEntry kept = HistoryStore(folder).append(entryWith(HistoryOutcome::failed), big);
        ::_exit(kept.audioFile == big.string() ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fs::file_size(big), 256u * 1024u) << "the recording stays whole where it was";
    EXPECT_FALSE(fs::exists(folder / big.filename())) << "no part of a copy is left";
    const HistoryStore store(folder);
    EXPECT_EQ(store.audioPath(*store.find("last")), big);

    // With room again, the next recording goes into the folder as usual.
    const fs::path next = elsewhere / ("Sorvane-" + std::to_string(::getpid()) + "-next.m4a");
    testing::writeFile(next, "audio");
    EXPECT_EQ(HistoryStore(folder).append(entryWith(HistoryOutcome::failed), next).audioFile,
              next.filename());
    EXPECT_FALSE(fs::exists(next));
    EXPECT_EQ(modeOf(folder / next.filename()), 0600u);
    fs::remove(big);
}

// The application's side: the recording it hands over is where the history says it is.
TEST(History, TheLocalHistoryNamesARecordingThatStayedOutside) {
    TemporaryFolder temporary;
    const fs::path folder = HistoryStore::defaultFolder();
    HistoryStore(folder).clear();
    auto settings = std::make_shared<testing::MapSettings>();
    LocalRecordingHistory history(settings);
    FinishedRecording recording;
    recording.outcome = HistoryOutcome::leftOnClipboard;
    recording.reason = "paste not confirmed";
    recording.audio = audioIn(temporary.path(), "Sorvane-outside.m4a");
    recording.keepAudio = true;
    fs::create_directories(folder / "Sorvane-outside.m4a");
    fakes::LogCapture log;
    const FiledRecording filed = history.record(recording);
    EXPECT_EQ(filed.audio, recording.audio);
    EXPECT_NE(filed.id, 0u);
    const std::vector<HistoryEntry> recent = history.recent(1);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(history.audioPath(recent[0]), recording.audio);
    EXPECT_THAT(log.lines(), Contains("history recorded id=" + std::to_string(filed.id) +
                                      " outcome=left-on-clipboard audio=" + recording.audio.string()));
    fs::remove(folder / "Sorvane-outside.m4a");
    HistoryStore(folder).clear();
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
