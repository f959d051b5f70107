// End-to-end tests of `sorvane toggle` against a listening instance in this test process, and of
// the front: what it links, and how it hands other commands to the full program.

#include "IpcTestSupport.h"
#include "app/services/ServicesTestSupport.h"
#include "platform/linux/ipc/ToggleProtocol.h"
#include "platform/linux/ipc/UnixSocketSingleInstance.h"
#include "support/ChildProcess.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sorvane {
namespace {

using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::runProcess;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const char* const noInstanceMessage = "sorvane: no running instance — start it with 'sorvane'\n";

// The fixture hosts the listening side inside the test process and runs the command as a child.
// Both meet through the folder: the instance gets it directly, while the child is told its parent
// in XDG_RUNTIME_DIR and has to arrive at the same Sorvane subfolder. Members initialise in order,
// so runtime must stay above folder.
class ToggleCommandTest : public ::testing::Test {
protected:
    TemporaryFolder runtime;
    std::filesystem::path folder = runtime.path() / "Sorvane";
    // Guards received: the callback appends to it while the test thread is still waiting in
    // runProcess for the child to end.
    std::mutex mutex;
    std::vector<std::string> received;
    // Declared last so that it is destroyed first, while the mutex and vector used by its
    // callback, and the folder it listens in, still exist.
    std::unique_ptr<UnixSocketSingleInstance> instance;

    // ASSERT_TRUE needs a function returning void and leaves just this helper: after a failed
    // acquire the test is marked failed, but its body carries on.
    void startInstance() {
        instance = std::make_unique<UnixSocketSingleInstance>(folder);
        ASSERT_TRUE(instance->acquire([this](const std::string& source) {
            const std::lock_guard lock(mutex);
            received.push_back(source);
        }));
    }

    // Returns a copy made under the lock, so a test can compare it without holding the mutex.
    std::vector<std::string> sources() {
        const std::lock_guard lock(mutex);
        return received;
    }

    // The program goes in front of args as argv[0]. A hang is checked here, so tests that come
    // through this helper need to look only at the exit code and output.
    ProcessResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        ProcessOptions options;
        // Pointing the child at the temporary folder keeps it away from an instance the developer
        // may have running.
        options.environment = {{"XDG_RUNTIME_DIR", runtime.path().string()}};
        ProcessResult result = runProcess(args, options);
        EXPECT_FALSE(result.hung);
        return result;
    }

    // Inside the fixture this method has the same name as the namespace. Writing
    // sorvane::testing:: in a test still works, because a name before :: is looked up among
    // namespaces and types and skips functions.
    ProcessResult sorvane(std::vector<std::string> args) { return run(SORVANE_BINARY, std::move(args)); }
};

TEST_F(ToggleCommandTest, WithoutARunningInstanceSaysSoAndFails) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
    } cases[] = {
        {"no folder", [](const auto&) {}},
        {"a folder without a socket",
         [](const auto& f) {
             // The loop has just removed the folder, so this call has to bring it back, without a
             // socket in it.
             ASSERT_EQ(ToggleProtocol::checkFolder(f, true).status,
                       ToggleProtocol::FolderCheck::Status::ready);
         }},
        {"a socket left by a killed instance",
         [](const auto& f) {
             sorvane::testing::InstanceProcess killed(f);
             // Waiting for this line ensures the child holds the instance before it is killed; an
             // earlier kill could come before the socket exists.
             ASSERT_EQ(killed.readLine(), "acquired");
             // SIGKILL cannot be caught, so the child has no chance to remove its socket.
             killed.stop(SIGKILL);
             // Without the leftover socket this case would merely repeat the one before it.
             ASSERT_TRUE(std::filesystem::exists(f / "toggle.sock"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        c.prepare(folder);
        const ProcessResult result = sorvane({"toggle"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, noInstanceMessage);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(ToggleCommandTest, TheRunningInstanceHasTheTagWhenTheCommandReturns) {
    startInstance();
    // A bare toggle sends carbon-hotkey. When --source is repeated the last one wins: enter-stop
    // followed by menu delivers menu alone.
    const struct {
        std::vector<std::string> args;
        const char* source;
    } cases[] = {
        {{"toggle"}, "carbon-hotkey"},
        {{"toggle", "--source", "fn-long-press"}, "fn-long-press"},
        {{"toggle", "--source=f19-hotkey"}, "f19-hotkey"},
        {{"toggle", "--source", "enter-stop", "--source", "menu"}, "menu"},
        {{"toggle", "--source", "direct-fn-eventtap"}, "direct-fn-eventtap"},
    };
    // Grows with the cases, because one instance serves them all and received is not cleared.
    // After the third case it holds carbon-hotkey, fn-long-press and f19-hotkey, so a lost,
    // doubled or reordered tag fails the comparison.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const ProcessResult result = sorvane(c.args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        expected.emplace_back(c.source);
        // Read at once, without polling: the command may exit with 0 only after the callback has
        // stored the tag.
        EXPECT_EQ(sources(), expected);
    }
}

TEST_F(ToggleCommandTest, TheFullProgramTogglesTheSameWay) {
    startInstance();
    // Bypasses the front, so this covers the full program's own handling of toggle.
    const ProcessResult result = run(SORVANE_APP_BINARY, {"toggle", "--source", "menu"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(sources(), ElementsAre("menu"));
}

TEST_F(ToggleCommandTest, UsageErrorsSendNothing) {
    startInstance();
    // Tags are matched by exact case, so MENU is refused. An empty value after the equals sign is
    // an unknown tag, while a missing value has its own message. The last case holds a raw escape
    // byte, which must come back as the four visible characters \x1b so that it cannot act on the
    // terminal.
    const struct {
        std::vector<std::string> args;
        const char* problem;
    } cases[] = {
        {{"toggle", "--source", "bogus"}, "sorvane toggle: unknown source 'bogus'\n"},
        {{"toggle", "--source", "conversation-mode-auto"},
         "sorvane toggle: unknown source 'conversation-mode-auto'\n"},
        {{"toggle", "--source", "MENU"}, "sorvane toggle: unknown source 'MENU'\n"},
        {{
             "toggle",
             "--source=",
         },
         "sorvane toggle: unknown source ''\n"},
        {{"toggle", "--source"}, "sorvane toggle: --source needs a TAG\n"},
        {{"toggle", "menu"}, "sorvane toggle: unexpected argument 'menu'\n"},
        {{"toggle", "--now"}, "sorvane toggle: unknown option '--now'\n"},
        {{"toggle", "--source", "menu\x1b[2J"}, "sorvane toggle: unknown source 'menu\\x1b[2J'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        const ProcessResult result = sorvane(c.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_THAT(result.err, StartsWith(c.problem));
        EXPECT_THAT(result.err, HasSubstr("Usage: sorvane toggle [--source TAG]"));
        EXPECT_EQ(result.out, "");
    }
    // One check after the loop is enough: received keeps everything, so a tag sent by any case
    // would still be here.
    EXPECT_THAT(sources(), IsEmpty());
}

TEST_F(ToggleCommandTest, HelpNamesEveryAcceptedTag) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const ProcessResult result = sorvane({"toggle", flag});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_THAT(result.out, StartsWith("Usage: sorvane toggle [--source TAG]\n"));
        // The tags come from the protocol's own list, so a tag added there without a mention in
        // the help fails here.
        for (const std::string_view tag : ToggleProtocol::acceptedSources()) {
            EXPECT_THAT(result.out, HasSubstr(std::string(tag)));
        }
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(ToggleCommandTest, AnUnsafeRuntimeFolderIsNamedAndNothingIsSent) {
    startInstance();
    ::chmod(folder.c_str(), 0777);
    // An instance is listening, so the failure comes from the folder's mode and not from a lack of
    // anyone to answer. chmod ignores the umask, which is why the message can be expected to say
    // exactly 0777.
    const ProcessResult result = sorvane({"toggle"});
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "sorvane toggle: the runtime folder " + folder.string() +
                              " is open to others (mode 0777); make it private with 'chmod 700 " +
                              folder.string() + "'\n");
    EXPECT_THAT(sources(), IsEmpty());
}

TEST_F(ToggleCommandTest, AnIgnoredRequestIsAFailure) {
    UnixSocketSingleInstance failing(folder);
    // acquire itself succeeds, so the command does reach an instance. The throwing callback must
    // come back to it as the reason "failed", not as the message for no running instance.
    ASSERT_TRUE(failing.acquire([](const std::string&) { throw std::runtime_error("no main loop"); }));
    const ProcessResult result = sorvane({"toggle"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "sorvane toggle: the running instance ignored the request (failed)\n");
}

/// The shared libraries an ELF file names as NEEDED, read with readelf.
std::set<std::string> neededLibraries(const std::string& file) {
    // Lists the file's direct dependencies; libraries pulled in by those libraries do not appear.
    const ProcessResult result = runProcess({"/usr/bin/readelf", "--dynamic", "--wide", file});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::set<std::string> needed;
    for (const std::string& line : splitLines(result.out)) {
        const std::size_t open = line.find("(NEEDED)");
        if (open == std::string::npos) {
            continue;
        }
        const std::size_t start = line.find('[', open);
        const std::size_t end = line.find(']', start);
        // Takes the text between the brackets: with '[' at 40 and ']' at 50, the 9 characters from
        // 41 are libc.so.6.
        needed.insert(line.substr(start + 1, end - start - 1));
    }
    return needed;
}

TEST(SorvaneFront, LinksOnlyTheCAndCxxRuntimes) {
    // An upper limit, not a required set: it names the loaders of two architectures, and a build
    // need not use all of these.
    const std::set<std::string> allowed = {"libc.so.6",     "libstdc++.so.6",       "libm.so.6",
                                           "libgcc_s.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};
    // A build with SORVANE_ASAN/SORVANE_UBSAN adds the sanitizer runtimes to every executable.
    const auto isSanitizerRuntime = [](const std::string& library) {
        return library.starts_with("libasan.so.") || library.starts_with("libubsan.so.");
    };
    const std::set<std::string> needed = neededLibraries(SORVANE_BINARY);
    // Guards the loop below, which would pass without checking anything if readelf's output
    // yielded no names.
    EXPECT_THAT(needed, ::testing::Contains("libc.so.6"));
    for (const std::string& library : needed) {
        EXPECT_TRUE(allowed.contains(library) || isSanitizerRuntime(library))
            << "the front loads " << library;
    }
    // The full program is the one with the heavy libraries.
    EXPECT_GT(neededLibraries(SORVANE_APP_BINARY).size(), needed.size());
}

TEST(SorvaneFront, HandsOtherCommandLinesToTheFullProgramUnchanged) {
    const ProcessResult version = runProcess({SORVANE_BINARY, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, runProcess({SORVANE_APP_BINARY, "--version"}).out);
    EXPECT_THAT(version.out, StartsWith("sorvane "));

    const ProcessResult help = runProcess({SORVANE_BINARY, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    // The newline and two spaces tie each match to the start of a line in the command list, so a
    // mention elsewhere in the text does not count.
    for (const char* subcommand : {"\n  transcribe FILE", "\n  analyze FILE", "\n  record FILE",
                                   "\n  key set", "\n  toggle [--source TAG]"}) {
        EXPECT_THAT(help.out, HasSubstr(subcommand));
    }

    const ProcessResult unknown = runProcess({SORVANE_BINARY, "frobnicate", "--x"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_THAT(unknown.err, StartsWith("sorvane: unknown subcommand 'frobnicate'"));

    // The error must show the path whole; an argument split at the space would break it.
    const ProcessResult analyze = runProcess({SORVANE_BINARY, "analyze", "--", "/nonexistent file.m4a"});
    EXPECT_EQ(analyze.exitCode, 1) << "arguments with spaces and '--' arrive intact";
    EXPECT_THAT(analyze.err, HasSubstr("/nonexistent file.m4a"));
}

TEST(SorvaneFront, FindsTheFullProgramInTheInstalledLayout) {
    TemporaryFolder prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    std::filesystem::create_directories(prefix.path() / "libexec" / "sorvane");
    // A copy, not a link: the front looks beside its real file, so a link would lead it back to
    // the build folder instead of this layout.
    std::filesystem::copy_file(SORVANE_BINARY, prefix.path() / "bin" / "sorvane");
    std::filesystem::create_symlink(SORVANE_APP_BINARY,
                                    prefix.path() / "libexec" / "sorvane" / "sorvane-app");
    // Started through a link, it still looks beside its real self.
    std::filesystem::create_directories(prefix.path() / "elsewhere");
    std::filesystem::create_symlink(prefix.path() / "bin" / "sorvane",
                                    prefix.path() / "elsewhere" / "sorvane");

    for (const char* program : {"bin/sorvane", "elsewhere/sorvane"}) {
        SCOPED_TRACE(program);
        const ProcessResult result = runProcess({(prefix.path() / program).string(), "--version"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, StartsWith("sorvane "));
    }
}

TEST(SorvaneFront, AMissingFullProgramIsAClearErrorButToggleStillWorks) {
    TemporaryFolder alone;
    const std::filesystem::path front = alone.path() / "sorvane";
    std::filesystem::copy_file(SORVANE_BINARY, front);
    const ProcessResult result = runProcess({front.string(), "--version"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // Names both places searched, beside the front and then in libexec. The second path is printed
    // with its ".." left in, so the comparison depends on it not being normalised.
    EXPECT_EQ(result.err, "sorvane: the full program is missing: neither " + alone.path().string() +
                              "/sorvane-app nor " + alone.path().string() +
                              "/../libexec/sorvane/sorvane-app exists; reinstall Sorvane\n");

    ProcessOptions options;
    // This folder has no Sorvane subfolder, so no instance can be found, whatever is running on
    // the machine.
    options.environment = {{"XDG_RUNTIME_DIR", alone.path().string()}};
    const ProcessResult toggle = runProcess({front.string(), "toggle"}, options);
    EXPECT_EQ(toggle.exitCode, 1);
    EXPECT_EQ(toggle.err, noInstanceMessage) << "toggle needs no full program";
}

} // namespace
} // namespace sorvane
