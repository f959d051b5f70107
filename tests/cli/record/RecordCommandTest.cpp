// `sorvane record FILE [--seconds N]` end to end: the real executable records the shared test
// sink's monitor while this process plays into the sink.

#include "RecorderTestSupport.h"
#include "core/audio/AudioActivityAnalyzer.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

const std::string sorvane = SORVANE_BINARY;

/// One player for the whole process keeps the null sink punctual (see TonePlayer).
test::TonePlayer& sharedPlayer() {
    static test::TonePlayer player(1000.0);
    return player;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class RecordCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        player.setAmplitude(0.0f);
        std::this_thread::sleep_for(300ms); // a tone of the previous test drains out of the sink
    }
    void TearDown() override { player.setAmplitude(0.0f); }

    /// The environment of the child: its recordings go into `temporary`.
    test::ChildProcess::EnvironmentChanges childEnvironment() const {
        return {{"TMPDIR", temporary.path().string()}};
    }

    /// Starts `sorvane record ARGS...` and waits until it says it is recording.
    std::unique_ptr<test::ChildProcess> startRecording(const std::vector<std::string>& args,
                                                       test::ChildProcess::EnvironmentChanges env = {}) {
        std::vector<std::string> argv = {sorvane, "record"};
        argv.insert(argv.end(), args.begin(), args.end());
        for (auto& change : childEnvironment()) {
            env.push_back(change);
        }
        auto child = std::make_unique<test::ChildProcess>(argv, env);
        EXPECT_TRUE(eventually([&] { return child->stderrSoFar().find("Recording") != std::string::npos; }))
            << child->stderrSoFar();
        return child;
    }

    /// The checks every saved recording must pass; returns its length in seconds.
    double expectValidRecording(const std::filesystem::path& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const test::AudioProbe probe = test::probeAudioFile(file);
        EXPECT_EQ(probe.codecName, "aac");
        EXPECT_EQ(probe.sampleRate, 16000);
        EXPECT_EQ(probe.channels, 1);
        EXPECT_TRUE(test::recordingFiles(temporary).empty()) << "the recording was copied, not moved";
        return probe.durationSeconds;
    }

    test::TonePlayer& player = sharedPlayer();
    test::TemporaryFolder temporary; // the child's TMPDIR
    test::TemporaryFolder output;
    const std::filesystem::path outFile = output.path() / "take.m4a";
};

TEST_F(RecordCommandTest, RecordsForTheGivenSecondsAndMovesTheFile) {
    player.setAmplitude(0.25f);
    std::this_thread::sleep_for(300ms); // the whole recording lies inside the tone
    const test::ProcessResult r =
        test::runProcess({sorvane, "record", outFile.string(), "--seconds", "1.2"}, childEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Saved"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    const double seconds = expectValidRecording(outFile);
    EXPECT_NEAR(seconds, 1.2, 0.15);
    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(outFile);
    EXPECT_NEAR(summary.rmsDBFS, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 1.0);
}

TEST_F(RecordCommandTest, ASecondsValueWithAnEqualsSignWorksToo) {
    const test::ProcessResult r =
        test::runProcess({sorvane, "record", "--seconds=0.5", "--", outFile.string()}, childEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NEAR(expectValidRecording(outFile), 0.5, 0.15);
}

// FILE's extension chooses the format, as upload-format does for the application.
TEST_F(RecordCommandTest, AnOggOrFlacFileIsRecordedInThatFormat) {
    for (const auto& [name, codec] : {std::pair{"take.ogg", "opus"}, std::pair{"take.flac", "flac"}}) {
        SCOPED_TRACE(name);
        const std::filesystem::path file = output.path() / name;
        const test::ProcessResult r =
            test::runProcess({sorvane, "record", file.string(), "--seconds", "0.5"}, childEnvironment());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const test::AudioProbe probe = test::probeAudioFile(file);
        EXPECT_EQ(probe.codecName, codec);
        EXPECT_EQ(probe.channels, 1);
        EXPECT_NEAR(AudioActivityAnalyzer().analyze(file).durationSeconds, 0.5, 0.15);
        EXPECT_TRUE(test::recordingFiles(temporary).empty());
    }
}

TEST_F(RecordCommandTest, EnterStops) {
    auto child = startRecording({outFile.string()});
    std::this_thread::sleep_for(700ms);
    child->writeStdin("\n");
    const test::ProcessResult r = child->wait();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("stopped with Enter"), std::string::npos) << r.err;
    EXPECT_GT(expectValidRecording(outFile), 0.4);
}

TEST_F(RecordCommandTest, CtrlCFinishesTheFile) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        auto child = startRecording({outFile.string()});
        std::this_thread::sleep_for(700ms);
        child->sendSignal(signal);
        const test::ProcessResult r = child->wait();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("stopped by a signal"), std::string::npos) << r.err;
        EXPECT_GT(expectValidRecording(outFile), 0.4);
    }
}

// Without a terminal on standard input (here: closed at once), end of input is not Enter:
// the recording runs its full time.
TEST_F(RecordCommandTest, EndOfInputDoesNotStop) {
    auto child = startRecording({outFile.string(), "--seconds", "1"});
    child->closeStdin();
    const test::ProcessResult r = child->wait();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("time is up"), std::string::npos) << r.err;
    EXPECT_NEAR(expectValidRecording(outFile), 1.0, 0.15);
}

TEST_F(RecordCommandTest, AnExistingFileIsReplaced) {
    {
        std::ofstream old(outFile);
        old << "not audio";
    }
    const test::ProcessResult r =
        test::runProcess({sorvane, "record", outFile.string(), "--seconds", "0.3"}, childEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectValidRecording(outFile);
}

// /dev/shm is another file system than the temporary folder on most machines: the file is
// copied beside the target and renamed over it, and the temporary file is removed.
TEST_F(RecordCommandTest, MovesAcrossFileSystems) {
    struct stat shm {
    }, tmp{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(temporary.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system to move to";
    }
    std::string pattern = "/dev/shm/sorvane-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    const std::filesystem::path target = folder / "take.m4a";
    const test::ProcessResult r =
        test::runProcess({sorvane, "record", target.string(), "--seconds", "0.4"}, childEnvironment());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    double seconds = 0.0;
    if (r.exitCode == 0) {
        seconds = expectValidRecording(target);
    }
    std::vector<std::string> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        leftovers.push_back(entry.path().filename().string());
    }
    std::filesystem::remove_all(folder);
    EXPECT_NEAR(seconds, 0.4, 0.15);
    EXPECT_EQ(leftovers, std::vector<std::string>{"take.m4a"}) << "a partial copy was left behind";
}

TEST_F(RecordCommandTest, UsageErrorsExitWithTwoAndRecordNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {outFile.string(), "second.m4a"},
        {outFile.string(), "--seconds"},
        {outFile.string(), "--seconds", "0"},
        {outFile.string(), "--seconds", "-1"},
        {outFile.string(), "--seconds", "abc"},
        {outFile.string(), "--seconds", "1s"},
        {outFile.string(), "--seconds", "nan"},
        {outFile.string(), "--seconds", "inf"},
        {outFile.string(), "--seconds="},
        {"--loud", outFile.string()},
        {""},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) {
            shown += "'" + a + "' ";
        }
        SCOPED_TRACE(shown);
        std::vector<std::string> argv = {sorvane, "record"};
        argv.insert(argv.end(), args.begin(), args.end());
        const test::ProcessResult r = test::runProcess(argv, childEnvironment());
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("sorvane record: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: sorvane record FILE [--seconds N]"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(outFile));
        EXPECT_TRUE(temporary.entries().empty());
    }
}

TEST_F(RecordCommandTest, HelpGoesToStandardOutput) {
    for (const char* option : {"--help", "-h"}) {
        const test::ProcessResult r = test::runProcess({sorvane, "record", option});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out.rfind("Usage: sorvane record FILE [--seconds N]\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const test::ProcessResult top = test::runProcess({sorvane, "--help"});
    EXPECT_NE(top.out.find("record FILE [--seconds N]"), std::string::npos) << top.out;
}

TEST_F(RecordCommandTest, FailuresBeforeRecordingExitWithOneAndLeaveNothing) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        test::ChildProcess::EnvironmentChanges env;
        const char* message;
    } cases[] = {
        {"no sound server",
         {outFile.string(), "--seconds", "1"},
         {{"PULSE_SERVER", "unix:" + (output.path() / "no-such-socket").string()}},
         "sorvane record: cannot start recording: no sound server: "},
        {"missing folder",
         {(output.path() / "missing" / "take.m4a").string(), "--seconds", "1"},
         {},
         "sorvane record: the folder "},
        {"target is a folder",
         {output.path().string(), "--seconds", "1"},
         {},
         " is a folder; give a file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {sorvane, "record"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto env = c.env;
        for (auto& change : childEnvironment()) {
            env.push_back(change);
        }
        const test::ProcessResult r = test::runProcess(argv, env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(output.entries().empty());
        EXPECT_TRUE(temporary.entries().empty());
    }
}

// The sound server dies while `sorvane record` runs: it stops at once, keeps what it captured
// in FILE, and exits with 1 saying why.
TEST_F(RecordCommandTest, ServerGoingAwaySavesWhatWasCapturedAndFails) {
    test::PrivatePulseServer server(test::PrivatePulseServer::Devices::nullSink);
    std::optional<test::TonePlayer> privatePlayer;
    privatePlayer.emplace(1000.0, server.address());
    privatePlayer->setAmplitude(0.25f);
    std::this_thread::sleep_for(300ms);
    auto child = startRecording({outFile.string()}, {{"PULSE_SERVER", server.address()}});
    std::this_thread::sleep_for(800ms);
    server.kill();
    privatePlayer.reset();
    const test::ProcessResult r = child->wait();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("sorvane record: recording interrupted: the sound server went away"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("captured before it to " + outFile.string()), std::string::npos) << r.err;
    EXPECT_GT(expectValidRecording(outFile), 0.5);
    const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(outFile);
    EXPECT_NEAR(summary.rmsDBFS, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 1.0);
}

// A recording file that cannot be written whole (here a file size limit, with SIGXFSZ ignored so
// the write fails with EFBIG instead of killing the process) has no index and cannot be read: it
// is removed, FILE keeps what it held, and the command fails saying so.
TEST_F(RecordCommandTest, AFileThatCannotBeWrittenIsAFailureAndSavesNothing) {
    player.setAmplitude(0.25f);
    std::this_thread::sleep_for(300ms);
    {
        std::ofstream previous(outFile);
        previous << "an earlier take";
    }
    // 1.5 s of audio is about 6 KB; the limit lets a few hundred milliseconds through.
    const test::ProcessResult r =
        test::runProcess({"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=1024 -- \"$@\"", "sh", sorvane,
                          "record", outFile.string(), "--seconds", "1.5"},
                         childEnvironment());
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("sorvane record: the recording could not be written ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was saved"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Saved"), std::string::npos) << r.err;
    EXPECT_TRUE(test::recordingFiles(temporary).empty()) << "the unreadable file was left behind";
    EXPECT_EQ(sorvane::testing::readFile(outFile), "an earlier take");
}

// On a terminal the level bar is drawn in place ("\r[###---] -12.0 dBFS ...") and cleared at the
// end. `script` gives the command a pseudo-terminal and copies what it writes.
TEST_F(RecordCommandTest, DrawsALevelBarOnATerminal) {
    player.setAmplitude(0.25f);
    std::this_thread::sleep_for(300ms);
    const std::string command = "'" + sorvane + "' record '" + outFile.string() + "' --seconds 1";
    const test::ProcessResult r = test::runProcess(
        {"script", "--quiet", "--return", "--command", command, "/dev/null"}, childEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // A tone at -15 dBFS RMS / -12 dBFS peak is level 0.83 of the bar's 30 cells: 25 filled.
    EXPECT_NE(r.out.find("\r[#########################-----]  -12."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\033[K"), std::string::npos) << "the bar is not cleared";
    expectValidRecording(outFile);
}

} // namespace
} // namespace sorvane
