// End-to-end tests of `sorvane analyze`: the real executable on the committed fixtures.

#include "support/ChildProcess.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Joins a name to the fixture folder fixed at build time. It does not look whether the file
// exists, so the missing-file case below can use it too.
fs::path fixture(const std::string& name) {
    return fs::path(SORVANE_FIXTURES_DIR) / name;
}

using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::TemporaryFolder;

/// Runs the sorvane executable with `args` (no shell), in `workingFolder` when given.
ProcessResult runSorvane(const std::vector<std::string>& args, const fs::path& workingFolder = {}) {
    // The first element is the executable, and the arguments follow as separate elements. A space,
    // a quote or a "|" in a file name therefore reaches the program unchanged.
    std::vector<std::string> argv = {SORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.workingDirectory = workingFolder;
    return sorvane::testing::runProcess(argv, options);
}

} // namespace

// The output is compared whole, line feed included, so an extra line or another number of decimals
// fails. Silence and a file without samples both have to give -160.0, a finite floor where the
// logarithm of zero would have none.
TEST(AnalyzeCommandTest, PrintsDurationRMSAndPeakOfEachFixture) {
    struct Case {
        std::string file;
        std::string line;
    };
    const Case cases[] = {
        {"silence-2s.m4a", "duration=2.00 rms=-160.0 peak=-160.0\n"},
        {"empty-0-samples.wav", "duration=0.00 rms=-160.0 peak=-160.0\n"},
        {"tone-1khz-minus20.m4a", "duration=2.00 rms=-20.0 peak=-16.9\n"},
        {"hum-60hz-minus55.m4a", "duration=2.00 rms=-55.0 peak=-51.5\n"},
        {"stereo-left-tone.m4a", "duration=1.00 rms=-23.0 peak=-16.8\n"},
        {"speech-ja.m4a", "duration=1.53 rms=-21.7 peak=-3.7\n"},
        {"tone-440hz-faststart.m4a", "duration=2.00 rms=-20.0 peak=-12.0\n"},
        {"speech-ja-with-gaps.m4a", "duration=3.90 rms=-21.3 peak=-3.7\n"},
    };
    for (const Case& c : cases) {
        // The cases share the same assertion lines, so the trace is what tells which fixture
        // failed. EXPECT lets the later fixtures run after a failure.
        SCOPED_TRACE(c.file);
        const ProcessResult run = runSorvane({"analyze", fixture(c.file).string()});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.line);
    }
}

// A file that cannot be analysed gives status 1, nothing on standard output and a message with
// both the path and the reason. A script reading standard output thus never takes an error for a
// result.
TEST(AnalyzeCommandTest, UnreadableFilesFailWithAMessageNamingTheFile) {
    struct Case {
        std::string file;
        std::string reason;
    };
    const Case cases[] = {
        {"zero-bytes.m4a", "the file is empty (0 bytes)"},
        {"truncated.m4a", "not a readable audio file"},
        {"truncated-at-packet.m4a", "truncated file"},
        {"not-audio.m4a", "not a readable audio file"},
        {"no-such-file.m4a", "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Kept in one variable, because the message must repeat the path exactly as it was given
        // on the command line.
        const std::string path = fixture(c.file).string();
        const ProcessResult run = runSorvane({"analyze", path});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        // A search rather than an equality, so that text after the reason may vary. The prefix
        // with the quoted path is fixed, the reason may stand anywhere in the message.
        EXPECT_NE(run.err.find("sorvane analyze: cannot analyse audio file '" + path + "': "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
}

// Status 2 marks a wrong command line, apart from status 1 for a file that cannot be read. Help
// gives status 0 on standard output, and wins even when it comes after a FILE.
TEST(AnalyzeCommandTest, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderrHas; // empty: stderr must be empty
        std::string stdoutHas; // empty: stdout must be empty
    };
    // A readable fixture, so that a failure in these cases can come from the arguments alone.
    const std::string tone = fixture("tone-1khz-minus20.m4a").string();
    const Case cases[] = {
        {{"analyze"}, 2, "missing FILE", ""},
        {{"analyze", tone, tone}, 2, "only one FILE", ""},
        {{"analyze", "--seconds", tone}, 2, "unknown option '--seconds'", ""},
        {{"analyze", ""}, 2, "FILE is empty", ""},
        {{"analyze", "--help"}, 0, "", "Usage: sorvane analyze FILE"},
        {{"analyze", "-h"}, 0, "", "Usage: sorvane analyze FILE"},
        {{"analyze", tone, "--help"}, 0, "", "Usage: sorvane analyze FILE"},
        {{"--help"}, 0, "", "analyze FILE"},
    };
    for (const Case& c : cases) {
        // Brackets make an empty argument visible in the trace: {"analyze", ""} reads [analyze][].
        std::string joined;
        for (const auto& a : c.args) {
            joined += "[" + a + "]";
        }
        SCOPED_TRACE(joined);
        const ProcessResult run = runSorvane(c.args);
        EXPECT_EQ(run.exitCode, c.status);
        // The empty case needs its own branch, because searching for an empty string succeeds at
        // position 0 in any output and would check nothing.
        if (c.stderrHas.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
        }
        if (c.stdoutHas.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find(c.stdoutHas), std::string::npos) << run.out;
        }
    }
}

TEST(AnalyzeCommandTest, FileNamesAreTakenLiterally) {
    // After "--" a name that starts with "-" is a file; a name that reads like a protocol is a
    // file in the working folder.
    TemporaryFolder scratch;
    // The copies are named relative to the working folder. A full path would begin with "/" and so
    // test neither the dash nor the protocol-like prefix.
    fs::copy_file(fixture("silence-2s.m4a"), scratch.path() / "-dash.m4a");
    fs::copy_file(fixture("silence-2s.m4a"), scratch.path() / "concat:x|y.m4a");
    const std::string expected = "duration=2.00 rms=-160.0 peak=-160.0\n";

    ProcessResult run = runSorvane({"analyze", "--", "-dash.m4a"}, scratch.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, expected);

    // The same name without "--" is read as an option and gives the usage status, although the
    // file is there.
    run = runSorvane({"analyze", "-dash.m4a"}, scratch.path());
    EXPECT_EQ(run.exitCode, 2);

    run = runSorvane({"analyze", "concat:x|y.m4a"}, scratch.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, expected);
}
