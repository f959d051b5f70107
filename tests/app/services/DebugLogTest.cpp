/*
 * Checks the debug log in two settings: inside the test process, where its location is shared by
 * the tests, and in helper processes that get a data folder of their own. In the first, most tests
 * run an action and look at the bytes it added, so lines from other tests do not disturb them. The
 * second covers first use, places that cannot be written and processes writing at once. Concurrent
 * writers put a name, a running number and fixed padding in their lines, which makes torn, lost or
 * reordered lines detectable.
 */
#include "app/DebugLog.h"

#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "support/ChildProcess.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;
using sorvane::testing::privateDataHome;
using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::readFile;
using sorvane::testing::runProcess;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;

/// "YYYY-MM-DDTHH:MM:SSZ".
bool isTimestamp(std::string_view s) {
    // A d stands for a digit and the other characters for themselves. This checks the shape and
    // not the ranges, so a month of 99 would pass.
    const std::string_view layout = "dddd-dd-ddTdd:dd:ddZ";
    if (s.size() != layout.size()) {
        return false;
    }
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (layout[i] == 'd' ? !digit : s[i] != layout[i]) {
            return false;
        }
    }
    return true;
}

std::uintmax_t logSize() {
    std::error_code ec;
    // The error_code form does not throw, so a log that does not exist yet counts as 0 bytes and
    // appendedBy returns the whole new file.
    const auto size = std::filesystem::file_size(DebugLog::fileURL(), ec);
    return ec ? 0 : size;
}

/// The bytes that `action` appended to the log.
template <class Action> std::string appendedBy(Action action) {
    // With 100 bytes before and 130 after, the last 30 are returned; with no growth, an empty
    // string. The action must have finished writing when it returns, and must not shorten the
    // file, or substr could throw std::out_of_range.
    const std::uintmax_t before = logSize();
    action();
    return readFile(DebugLog::fileURL()).substr(static_cast<std::size_t>(before));
}

TEST(DebugLog, LivesInTheApplicationDataFolder) {
    EXPECT_EQ(DebugLog::fileURL(), privateDataHome() / "Sorvane" / "debug.log");
    EXPECT_TRUE(std::filesystem::is_directory(privateDataHome() / "Sorvane"));
}

TEST(DebugLog, WritesTimestampSpaceMessageLineFeed) {
    struct Case {
        const char* name;
        std::string message;
        std::string writtenAfterTimestamp;
    };
    // Control characters become visible escapes, so a message cannot spread over several lines. A
    // real line feed is written as \n and a typed backslash with n as \\n, which keeps the two
    // apart. Bytes that are not valid UTF-8 are escaped singly: the cut-off \xE3\x81 gives two
    // escapes, while valid Japanese stays. The explicit length 27 keeps the NUL and what follows
    // it, where a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain", "finishRecording requested source=menu", " finishRecording requested source=menu\n"},
        {"empty message", "", " \n"},
        {"a line feed cannot start a forged line",
         "open failed url=/tmp/a\n2026-01-01T00:00:00Z loaded Groq API key from secrets file",
         " open failed url=/tmp/a\\n2026-01-01T00:00:00Z loaded Groq API key from secrets file\n"},
        {"trailing line feed", "trailing\n", " trailing\\n\n"},
        {"carriage return and tab", "a\rb\tc", " a\\rb\\tc\n"},
        {"other C0 controls and DEL", std::string("nul=\0 esc=\x1B[31m bel=\x07 del=\x7F", 27),
         " nul=\\x00 esc=\\x1B[31m bel=\\x07 del=\\x7F\n"},
        {"a backslash is doubled, so an escape is never ambiguous", "C:\\n", " C:\\\\n\n"},
        {"C1 controls, NEL and the line separators", "a\u0085b\u009Bc\u2028d\u2029e",
         " a\\u{0085}b\\u{009B}c\\u{2028}d\\u{2029}e\n"},
        {"Japanese is stored as UTF-8", "process failed error=音声認識結果が空でした。",
         " process failed error=\xE9\x9F\xB3\xE5\xA3\xB0\xE8\xAA\x8D\xE8\xAD\x98\xE7\xB5\x90\xE6\x9E\x9C"
         "\xE3\x81\x8C\xE7\xA9\xBA\xE3\x81\xA7\xE3\x81\x97\xE3\x81\x9F\xE3\x80\x82\n"},
        {"bytes that are not UTF-8 are escaped one by one", std::string("url=/tmp/a\xFF\xC3.m4a"),
         " url=/tmp/a\\xFF\\xC3.m4a\n"},
        {"a cut-off UTF-8 sequence is escaped", std::string("x\xE3\x81"), " x\\xE3\\x81\n"},
        {"Japanese and emoji in a file name stay", "url=/tmp/録音 🎙.m4a", " url=/tmp/録音 🎙.m4a\n"},
        {"a spelled-out U+FFFD stays as it is", "x\xEF\xBF\xBDy", " x\xEF\xBF\xBDy\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = appendedBy([&] { DebugLog::write(c.message); });
        // Ends the test before substr(20), which throws on a shorter string.
        ASSERT_GE(written.size(), 20u);
        EXPECT_TRUE(isTimestamp(written.substr(0, 20))) << written;
        EXPECT_EQ(written.substr(20), c.writtenAfterTimestamp);
    }
}

TEST(DebugLog, TimestampIsUTCWholeSeconds) {
    // A zone far from UTC makes a local-time stamp show.
    const char* oldZone = std::getenv("TZ");
    // A copy is needed because setenv may invalidate what getenv returned. The old pointer is
    // later used just to tell whether TZ was set at all.
    const std::string savedZone = oldZone != nullptr ? oldZone : "";
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    const std::time_t before = std::time(nullptr);
    const std::string written = appendedBy([] { DebugLog::write("time check"); });
    const std::time_t after = std::time(nullptr);
    // The zone is put back before the first assertion, since a failed ASSERT leaves the test and
    // would pass the changed zone on to later ones.
    if (oldZone != nullptr) {
        ::setenv("TZ", savedZone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    std::tm parsed{};
    ASSERT_NE(::strptime(written.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr) << written;
    // timegm reads the fields as UTC. JST-9 is nine hours ahead of UTC, so a local stamp would
    // come out 32400 seconds too high and exceed after.
    const std::time_t stamped = ::timegm(&parsed);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST(DebugLog, ObserverSeesMessagesAndFileOutputCanBeSwitchedOff) {
    LogCapture capture;
    DebugLog::setFileOutputEnabled(false);
    const std::string written = appendedBy([] { DebugLog::write("not in the file"); });
    // The switch outlasts this test, so it has to go back on for the write below and for the tests
    // that follow.
    DebugLog::setFileOutputEnabled(true);
    EXPECT_EQ(written, "");
    const std::string writtenAgain = appendedBy([] { DebugLog::write("in the file"); });
    EXPECT_NE(writtenAgain.find(" in the file\n"), std::string::npos);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"not in the file", "in the file"}));
}

TEST(DebugLog, FolderRemovedAfterFirstUseIsNotRecreatedAndWritesAreSilent) {
    // Settles the location first: the folder is created on first use, and the write after the
    // removal must not count as that.
    DebugLog::write("make sure the location is settled");
    const std::filesystem::path folder = DebugLog::fileURL().parent_path();
    std::filesystem::remove_all(folder);
    DebugLog::write("lost line");
    EXPECT_FALSE(std::filesystem::exists(folder));
    std::filesystem::create_directories(folder);
    // This line must land in a new file at the old path. A log that kept the removed file open
    // would go on writing there, and the line would be missing.
    DebugLog::write("after the folder is back");
    EXPECT_NE(readFile(DebugLog::fileURL()).find(" after the folder is back\n"), std::string::npos);
    EXPECT_EQ(readFile(DebugLog::fileURL()).find("lost line"), std::string::npos);
}

/// The writer's name and sequence number of a whole "TIMESTAMP WRITER seq=N xxx..." line (200 x).
std::optional<std::pair<std::string, int>> parseWriterLine(const std::string& line) {
    if (line.size() < 21 || !isTimestamp(std::string_view(line).substr(0, 20)) || line[20] != ' ') {
        return std::nullopt;
    }
    const std::string rest = line.substr(21);
    const std::size_t seq = rest.find(" seq=");
    if (seq == std::string::npos || seq == 0) {
        return std::nullopt;
    }
    // seq + 5 skips " seq=". In "thread-a seq=42 " the match is at 8, the digits start at 13 and
    // end at 15, so two characters are converted.
    const std::size_t digitsEnd = rest.find(' ', seq + 5);
    // The digits must be there and run right up to the blank, and exactly 200 x must follow. One
    // character more or less means a line that was torn or mixed with another.
    if (digitsEnd == std::string::npos || digitsEnd == seq + 5 ||
        rest.find_first_not_of("0123456789", seq + 5) != digitsEnd ||
        rest.substr(digitsEnd + 1) != std::string(200, 'x')) {
        return std::nullopt;
    }
    return std::make_pair(rest.substr(0, seq), std::stoi(rest.substr(seq + 5, digitsEnd - seq - 5)));
}

/// Checks that every line is one whole writer line and that each writer's lines are all there,
/// once, in order.
void expectWholeLines(const std::vector<std::string>& lines, const std::vector<std::string>& writers,
                      int perWriter) {
    // The number expected next from a writer; operator[] starts a new writer at 0.
    std::map<std::string, int> next;
    std::size_t broken = 0;
    for (const std::string& line : lines) {
        const std::optional<std::pair<std::string, int>> parsed = parseWriterLine(line);
        if (!parsed) {
            if (++broken <= 3) {
                ADD_FAILURE() << "torn or mixed line: " << line.substr(0, 120);
            }
            continue;
        }
        int& expected = next[parsed->first];
        EXPECT_EQ(parsed->second, expected) << "writer " << parsed->first;
        // Carries on from the number seen, so one lost line gives one failure: 0, 1, 3, 4
        // complains at 3 and not again at 4.
        expected = parsed->second + 1;
    }
    EXPECT_EQ(broken, 0u);
    for (const std::string& writer : writers) {
        // Catches what the loop cannot: lines missing at a writer's end, or a writer with none,
        // for which next yields 0.
        EXPECT_EQ(next[writer], perWriter) << "lines of " << writer;
    }
}

TEST(DebugLog, TwoThreadsWritingAtOnceNeverInterleaveInsideALine) {
    constexpr int perThread = 5000;
    const std::string padding(200, 'x');
    const std::string written = appendedBy([&] {
        auto writer = [&](const std::string& name) {
            for (int i = 0; i < perThread; ++i) {
                DebugLog::write(name + " seq=" + std::to_string(i) + " " + padding);
            }
        };
        std::thread a(writer, "thread-a");
        std::thread b(writer, "thread-b");
        // Both threads must end inside the action, because appendedBy reads the file as soon as it
        // returns.
        a.join();
        b.join();
    });
    const std::vector<std::string> lines = splitLines(written);
    EXPECT_EQ(lines.size(), 2u * perThread);
    expectWholeLines(lines, {"thread-a", "thread-b"}, perThread);
}

// --- In fresh processes, where the location is computed from the environment given. ---

ProcessResult runWriter(const std::vector<std::string>& args, const std::filesystem::path& dataHome) {
    std::vector<std::string> argv{SORVANE_DEBUGLOG_WRITER};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    // Set for the helper process; in the test process the location may already be settled, and a
    // change would come too late.
    options.environment["XDG_DATA_HOME"] = dataHome.string();
    return runProcess(argv, options);
}

TEST(DebugLogProcess, FirstWriteCreatesTheFolderAndAFileWithExactlyOneLine) {
    TemporaryFolder home;
    const std::filesystem::path dataHome = home.path() / "fresh" / "share";
    const ProcessResult result = runWriter({"loaded Groq API key from secrets file"}, dataHome);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = splitLines(readFile(dataHome / "Sorvane" / "debug.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isTimestamp(lines[0].substr(0, 20)));
    EXPECT_EQ(lines[0].substr(20), " loaded Groq API key from secrets file");
}

TEST(DebugLogProcess, AppendsToAnExistingLog) {
    TemporaryFolder home;
    sorvane::testing::writeFile(home.path() / "Sorvane" / "debug.log", "earlier line\n");
    ASSERT_EQ(runWriter({"one", "two"}, home.path()).exitCode, 0);
    const std::vector<std::string> lines = splitLines(readFile(home.path() / "Sorvane" / "debug.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(lines[1].substr(20), " one");
    EXPECT_EQ(lines[2].substr(20), " two");
}

TEST(DebugLogProcess, UnwritablePlacesLoseTheLineSilently) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const std::filesystem::path&)> prepare; // returns XDG_DATA_HOME
        bool needsNonRoot;
    };
    const Case cases[] = {
        {"the data folder is a regular file",
         [](const std::filesystem::path& base) {
             sorvane::testing::writeFile(base / "file", "not a folder");
             return base / "file" / "share";
         },
         false},
        {"debug.log is a folder",
         [](const std::filesystem::path& base) {
             std::filesystem::create_directories(base / "Sorvane" / "debug.log");
             return base;
         },
         false},
        {"the Sorvane folder is read-only",
         [](const std::filesystem::path& base) {
             // Mode 0500 allows entering and listing the folder but not creating debug.log in it.
             std::filesystem::create_directories(base / "Sorvane");
             ::chmod((base / "Sorvane").c_str(), 0500);
             return base;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) {
            continue; // permissions do not stop root
        }
        TemporaryFolder base;
        const std::filesystem::path dataHome = c.prepare(base.path());
        const ProcessResult result = runWriter({"a line that cannot be written"}, dataHome);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        // Asks for a regular file and not for mere existence, because in one case debug.log does
        // exist, as a folder.
        EXPECT_FALSE(std::filesystem::is_regular_file(dataHome / "Sorvane" / "debug.log"));
    }
}

TEST(DebugLogProcess, TwoProcessesWritingAtOnceKeepEveryLineWhole) {
    TemporaryFolder home;
    constexpr int perProcess = 3000;
    ProcessResult first;
    // runProcess returns once its process has ended, so one of the two runs in a thread to let
    // them overlap.
    std::thread other([&] {
        first = runWriter({"--repeat", std::to_string(perProcess), "process-a"}, home.path());
    });
    const ProcessResult second =
        runWriter({"--repeat", std::to_string(perProcess), "process-b"}, home.path());
    // The join must come before first is read and before an ASSERT can leave the test: destroying
    // a thread that is still joinable ends the program.
    other.join();
    ASSERT_EQ(first.exitCode, 0);
    ASSERT_EQ(second.exitCode, 0);
    const std::vector<std::string> lines = splitLines(readFile(home.path() / "Sorvane" / "debug.log"));
    EXPECT_EQ(lines.size(), 2u * perProcess);
    // A lock held inside one process cannot help here; lines must stay whole between processes.
    // The helper's repeated lines need the shape that parseWriterLine accepts, numbered from 0.
    expectWholeLines(lines, {"process-a", "process-b"}, perProcess);
}

} // namespace
} // namespace sorvane
