// End-to-end tests of `sorvane analyze`: the real executable on the committed fixtures.

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path fixture(const std::string& name) {
    return fs::path(SORVANE_FIXTURES_DIR) / name;
}

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "sorvane-analyze-cli.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs the sorvane executable with `args` (no shell), in `workingFolder` when given.
ProcessResult sorvane(const std::vector<std::string>& args, const fs::path& workingFolder = {}) {
    ScratchFolder streams;
    const std::string outPath = (streams / "stdout").string();
    const std::string errPath = (streams / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!workingFolder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    }
    std::vector<std::string> argvStrings = {SORVANE_BINARY};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProcessResult run;
    const int spawned = posix_spawn(&pid, SORVANE_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << SORVANE_BINARY;
        return run;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

} // namespace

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
        SCOPED_TRACE(c.file);
        const ProcessResult run = sorvane({"analyze", fixture(c.file).string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.line);
    }
}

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
        const std::string path = fixture(c.file).string();
        const ProcessResult run = sorvane({"analyze", path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("sorvane analyze: cannot analyse audio file '" + path + "': "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
}

TEST(AnalyzeCommandTest, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderrHas; // empty: stderr must be empty
        std::string stdoutHas; // empty: stdout must be empty
    };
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
        std::string joined;
        for (const auto& a : c.args) {
            joined += "[" + a + "]";
        }
        SCOPED_TRACE(joined);
        const ProcessResult run = sorvane(c.args);
        EXPECT_EQ(run.status, c.status);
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
    ScratchFolder scratch;
    fs::copy_file(fixture("silence-2s.m4a"), scratch / "-dash.m4a");
    fs::copy_file(fixture("silence-2s.m4a"), scratch / "concat:x|y.m4a");
    const std::string expected = "duration=2.00 rms=-160.0 peak=-160.0\n";

    ProcessResult run = sorvane({"analyze", "--", "-dash.m4a"}, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);

    run = sorvane({"analyze", "-dash.m4a"}, scratch.path());
    EXPECT_EQ(run.status, 2);

    run = sorvane({"analyze", "concat:x|y.m4a"}, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
}
