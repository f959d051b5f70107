// The Groq API key on every road it travels: a canary key goes through each command and through
// the tray application's dictation, successes and failures alike, and must show up nowhere that a
// person or another program can read — standard output and error, the debug log, error texts,
// the texts of the windows on the display, the command line and environment of the process, its
// memory (other programs of the user cannot read it) and core dumps.
// Servers here echo the key back in their error answers, as some proxies do, so that a program
// that quoted an answer would be caught too.

#include "DesktopTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedResponse;

const std::string canary = TrayHarness::canaryKey;

std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(SORVANE_FIXTURES_DIR) / name;
}

/// An error answer that quotes the key it was sent.
ScriptedResponse echoingError(int status) {
    ScriptedResponse response =
        ScriptedResponse::json(status, R"({"error":{"message":"Invalid API Key: )" + canary +
                                           R"(","type":"invalid_request_error"}})");
    response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"" + canary + "\"");
    return response;
}

/// Every window name and class on the display: the titles of dialogs, popups and the overlay.
std::string windowTexts() {
    return runProcess({"xwininfo", "-root", "-tree"}).out;
}

/// The NUL-separated contents of /proc/PID/NAME, NULs turned into line feeds.
std::string procFile(pid_t pid, const char* name) {
    std::string text = testing::readFile("/proc/" + std::to_string(pid) + "/" + name);
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
}

/// The process and all its descendants.
std::vector<pid_t> processTree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const std::filesystem::path tasks = "/proc/" + std::to_string(tree[i]) + "/task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            for (const std::string& child :
                 testing::splitLines(testing::readFile(task.path() / "children"))) {
                std::istringstream pids(child);
                pid_t pid = 0;
                while (pids >> pid) {
                    tree.push_back(pid);
                }
            }
        }
    }
    return tree;
}

/// The name of the program a process runs ("sorvane-app" once the front has handed over). From
/// its comm, which anyone may read: Sorvane closes the rest of its /proc entry to other programs.
std::string programOf(pid_t pid) {
    std::string name = testing::readFile("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

/// Whether the process's /proc entry is closed to the user's other programs (it then belongs to
/// root). Root itself may look anyway.
bool closedToOtherPrograms(pid_t pid) {
    struct stat info {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == 0;
}

/// Whether the process sleeps in a read of its standard input (the key prompt's wait).
bool waitsForInput(pid_t pid) {
    const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    const bool sleeping = end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 'S';
    // The system call it sleeps in: 0 is read(2) on x86-64, and its first argument the descriptor.
    // Only root may see it: to another user the sleep alone tells.
    const std::string call = testing::readFile("/proc/" + std::to_string(pid) + "/syscall");
    return sleeping && programOf(pid) == "sorvane-app" &&
           (call.starts_with("0 0x0 ") || (call.empty() && ::geteuid() != 0));
}

/// `argv` as a program of the user without privileges: under root, with its capabilities
/// dropped (root's CAP_SYS_PTRACE looks into any process, and no program may look into one that
/// has capabilities it lacks).
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
    if (::geteuid() == 0) {
        argv.insert(argv.begin(), {"setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"});
    }
    return argv;
}

/// Whether another program of the same user, without privileges, may look into the process:
/// reading the program it runs needs the access that its memory, its open files and a debugger
/// need too.
bool readableByTheUsersPrograms(pid_t pid) {
    return runProcess(unprivileged({"readlink", "/proc/" + std::to_string(pid) + "/exe"})).exitCode == 0;
}

class SecretCanaryTest : public ::testing::Test {
protected:
    void TearDown() override {
        runProcess({"secret-tool", "clear", "account", "groq-api-key"});
        EXPECT_THAT(harness.log(), Not(HasSubstr(canary))) << "the key in the debug log";
    }

    /// Stores the canary in the login keyring (and only there) through `sorvane key set`.
    void keepTheKeyInTheKeyringOnly() {
        std::filesystem::remove(harness.root() / "data" / "Sorvane" / "secrets.env");
        ChildProcess store({SORVANE_BINARY, "key", "set"}, harness.environment());
        store.writeStdin(canary + "\n");
        const ProcessResult result = store.wait();
        ASSERT_EQ(result.exitCode, 0) << result.err;
        expectNoKey("sorvane key set", result);
    }

    static void expectNoKey(const std::string& what, const ProcessResult& result) {
        EXPECT_THAT(result.out, Not(HasSubstr(canary))) << what << ": the key on standard output";
        EXPECT_THAT(result.err, Not(HasSubstr(canary))) << what << ": the key on standard error";
    }

    /// The key the local server was sent, from its last request.
    std::string keySentToTheServer() {
        const std::vector<testing::RecordedRequest> requests = harness.groq().requests();
        return requests.empty() ? std::string() : requests.back().header("Authorization").value_or("");
    }

    TrayHarness harness;
};

TEST_F(SecretCanaryTest, CommandsNeverShowTheKeyWhereverItIsKeptAndWhateverTheServerSays) {
    enum class Server { transcript, unauthorized, serverError, unreachable, unused };
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool keyInKeyring; ///< else in secrets.env
        Server server;
        int exitCode;
    } cases[] = {
        {"transcribe, success",
         {"transcribe", fixture("speech-ja.m4a").string()},
         false,
         Server::transcript,
         0},
        {"transcribe, success with the keyring's key",
         {"transcribe", fixture("speech-ja.m4a").string()},
         true,
         Server::transcript,
         0},
        {"transcribe, 401",
         {"transcribe", fixture("speech-ja.m4a").string()},
         false,
         Server::unauthorized,
         1},
        {"transcribe, 500", {"transcribe", fixture("speech-ja.m4a").string()}, false, Server::serverError, 1},
        {"transcribe, 401 with the keyring's key",
         {"transcribe", fixture("speech-ja.m4a").string()},
         true,
         Server::unauthorized,
         1},
        {"transcribe, network failure",
         {"transcribe", fixture("speech-ja.m4a").string()},
         false,
         Server::unreachable,
         1},
        {"key status", {"key", "status"}, false, Server::unused, 0},
        {"key status with the keyring's key", {"key", "status"}, true, Server::unused, 0},
        {"diagnose", {"diagnose"}, false, Server::unused, -1},
        {"diagnose with the keyring's key", {"diagnose"}, true, Server::unused, -1},
    };
    std::string deadURL;
    {
        testing::LocalHTTPServer gone;
        deadURL = gone.baseURL();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runProcess({"secret-tool", "clear", "account", "groq-api-key"});
        testing::writeFile(harness.root() / "data" / "Sorvane" / "secrets.env",
                           "GROQ_API_KEY=" + canary + "\n");
        std::filesystem::remove(harness.logFile());
        if (c.keyInKeyring) {
            keepTheKeyInTheKeyringOnly();
        }
        harness.setExtraEnvironment({});
        switch (c.server) {
        case Server::transcript:
            harness.groq().enqueueResponse(ScriptedResponse::transcription(TrayHarness::spokenTranscript));
            break;
        case Server::unauthorized:
            harness.groq().enqueueResponse(echoingError(401));
            break;
        case Server::serverError:
            harness.groq().enqueueResponse(echoingError(500));
            break;
        case Server::unreachable:
            harness.setExtraEnvironment({{"SORVANE_GROQ_BASE_URL", deadURL}});
            break;
        case Server::unused:
            break;
        }
        const std::size_t requestsBefore = harness.groq().requestCount();

        const ProcessResult result = harness.run(c.arguments);
        if (c.exitCode >= 0) {
            EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        }
        expectNoKey(c.name, result);
        EXPECT_THAT(harness.log(), Not(HasSubstr(canary))) << "the key in the debug log";
        if (c.server == Server::transcript || c.server == Server::unauthorized ||
            c.server == Server::serverError) {
            // The key did travel this road: it reached the server.
            ASSERT_EQ(harness.groq().requestCount(), requestsBefore + 1);
            EXPECT_EQ(keySentToTheServer(), "Bearer " + canary);
        } else {
            EXPECT_EQ(harness.groq().requestCount(), requestsBefore);
        }
        if (c.server == Server::unauthorized || c.server == Server::serverError) {
            // The error is told, without the answer that quoted the key.
            EXPECT_THAT(result.err,
                        HasSubstr("HTTP " + std::to_string(c.server == Server::unauthorized ? 401 : 500)));
        }
        if (c.arguments.front() == "key" || c.arguments.front() == "diagnose") {
            EXPECT_THAT(result.out, HasSubstr("Groq APIキー")) << "the report speaks of the key";
        }
    }
}

/// Runs `sorvane key set` with its input on a pseudo-terminal; the test types into `terminal`.
struct TerminalChild {
    pid_t pid = -1;
    int terminal = -1;
    std::string shown;

    explicit TerminalChild(const ChildProcess::EnvironmentChanges& changes) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            const bool changed = std::any_of(changes.begin(), changes.end(),
                                             [&](const auto& change) { return change.first == name; });
            if (!changed) {
                environment.push_back(text);
            }
        }
        for (const auto& [name, value] : changes) {
            if (value) {
                environment.push_back(name + "=" + *value);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string binary = SORVANE_BINARY;
        std::string key = "key";
        std::string set = "set";
        char* argv[] = {binary.data(), key.data(), set.data(), nullptr};
        pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        if (pid < 0) {
            throw std::system_error(errno, std::generic_category(), "forkpty");
        }
        ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
    }
    ~TerminalChild() {
        if (pid > 0) { // never kill(-1, ...): that would reach every process of the user
            ::kill(pid, SIGKILL);
            finish();
        }
        if (terminal >= 0) {
            ::close(terminal);
        }
    }
    /// Reads what the terminal shows until `done()` holds or the child closed it.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd ready{terminal, POLLIN, 0};
            if (::poll(&ready, 1, 25) > 0) {
                char buffer[512];
                const ssize_t got = ::read(terminal, buffer, sizeof buffer);
                if (got <= 0) {
                    return done();
                }
                shown.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return true;
    }
    void type(const std::string& text) {
        ASSERT_EQ(::write(terminal, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int finish() {
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exitCode;
    }
    int exitCode = -1;
};

TEST_F(SecretCanaryTest, KeySetTakesTheKeyOnlyThroughItsInput) {
    // The key arrives in two parts, and the program is looked at while it waits for the rest: the
    // part it has is in neither its command line nor its environment, nor in any process it
    // started; then it is stored and shown nowhere.
    const std::string firstPart = canary.substr(0, canary.size() / 2);
    const std::string rest = canary.substr(canary.size() / 2) + "\n";
    const auto inspect = [&](pid_t pid) {
        ASSERT_TRUE(waitUntil([&] { return waitsForInput(pid); }, 20s))
            << "not waiting for input: " << testing::readFile("/proc/" + std::to_string(pid) + "/stat");
        for (const pid_t process : processTree(pid)) {
            SCOPED_TRACE("process " + std::to_string(process) + " " + programOf(process));
            EXPECT_THAT(procFile(process, "cmdline"), Not(HasSubstr(firstPart)))
                << "the key on a command line";
            const std::string environment = procFile(process, "environ");
            if (environment.empty() && ::geteuid() != 0) {
                // Unreadable to other programs: nothing in it shows.
                EXPECT_TRUE(closedToOtherPrograms(process));
            } else {
                EXPECT_THAT(environment, Not(HasSubstr(firstPart))) << "the key in an environment";
            }
        }
    };

    {
        SCOPED_TRACE("from a pipe");
        ChildProcess store({SORVANE_BINARY, "key", "set"}, harness.environment());
        store.writeStdin(firstPart);
        inspect(store.pid());
        store.writeStdin(rest);
        const ProcessResult result = store.wait();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        expectNoKey("key set from a pipe", result);
    }
    runProcess({"secret-tool", "clear", "account", "groq-api-key"});
    {
        SCOPED_TRACE("typed on a terminal");
        TerminalChild store(harness.environment());
        ASSERT_TRUE(store.readUntil([&] { return store.shown.find(": ") != std::string::npos; }))
            << store.shown;
        store.type(firstPart);
        inspect(store.pid);
        store.type(rest);
        store.readUntil([] { return false; }, 30s); // to the end of its output
        EXPECT_EQ(store.finish(), 0) << store.shown;
        EXPECT_THAT(store.shown, Not(HasSubstr(firstPart))) << "the key was echoed or shown";
        EXPECT_THAT(store.shown, HasSubstr("Groq APIキーを保存しました"));
    }
    const ProcessResult stored = runProcess({"secret-tool", "lookup", "account", "groq-api-key"});
    EXPECT_EQ(stored.out, canary) << "the key was stored whole";
    {
        SCOPED_TRACE("with the keyring out of reach");
        harness.setExtraEnvironment(
            {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (harness.root() / "no-bus").string()}});
        ChildProcess store({SORVANE_BINARY, "key", "set"}, harness.environment());
        store.writeStdin(canary + "\n");
        const ProcessResult result = store.wait();
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err, "");
        expectNoKey("key set without a keyring", result);
    }
}

TEST_F(SecretCanaryTest, TrayDictationNeverShowsTheKeyWhetherItSucceedsOrFails) {
    enum class Server { transcript, unauthorized, serverError, unreachable };
    const struct {
        const char* name;
        Server server;
    } cases[] = {
        {"success", Server::transcript},
        {"401", Server::unauthorized},
        {"500", Server::serverError},
        {"network failure", Server::unreachable},
    };
    std::string deadURL;
    {
        testing::LocalHTTPServer gone;
        deadURL = gone.baseURL();
    }
    auto editor = harness.openWindow("SorvaneEditor");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(harness.logFile());
        harness.setExtraEnvironment({});
        switch (c.server) {
        case Server::transcript:
            harness.groq().setDefaultResponse(ScriptedResponse::transcription(TrayHarness::spokenTranscript));
            break;
        case Server::unauthorized:
            harness.groq().setDefaultResponse(echoingError(401));
            break;
        case Server::serverError:
            harness.groq().setDefaultResponse(echoingError(500));
            break;
        case Server::unreachable:
            harness.setExtraEnvironment({{"SORVANE_GROQ_BASE_URL", deadURL}});
            break;
        }
        editor->activate();
        ASSERT_TRUE(harness.start()) << harness.log();
        std::string captured; // every output of every process, and what the display showed

        const ProcessResult start = harness.run({"toggle"});
        captured += start.out + start.err;
        ASSERT_TRUE(harness.waitForLog("startRecording ok")) << harness.log();
        SpeechPlayback speech;
        speech.finish();
        const ProcessResult stop = harness.run({"toggle"});
        captured += stop.out + stop.err;
        if (c.server == Server::transcript) {
            ASSERT_TRUE(harness.waitForLog("paste command sent")) << harness.log();
            EXPECT_TRUE(editor->waitForText(std::string(TrayHarness::cleanedTranscript) + "\n"))
                << editor->text();
        } else {
            ASSERT_TRUE(harness.waitForLog("process failed error=")) << harness.log();
            EXPECT_TRUE(harness.waitForLog("overlay show state=failed"));
        }
        captured += windowTexts(); // while the overlay shows the outcome
        if (c.server != Server::unreachable) {
            EXPECT_EQ(keySentToTheServer(), "Bearer " + canary) << "the key travelled this road";
        }

        const std::optional<ProcessResult> tray = harness.stop();
        ASSERT_TRUE(tray.has_value()) << "the tray application did not exit on SIGTERM";
        captured += tray->out + tray->err;
        captured += harness.log();
        captured += editor->text();
        for (const std::string& key : editor->keys()) {
            captured += key + "\n";
        }
        EXPECT_THAT(captured, Not(HasSubstr(canary)));
    }
    // Only the successful dictation pasted.
    EXPECT_EQ(editor->text(), std::string(TrayHarness::cleanedTranscript) + "\n");
}

// A crash leaves the key in no core file, and the user's other programs cannot read it from the
// memory: neither from a command that holds it (key set, waiting for the rest of the key) nor
// from the tray application after a dictation. Their core size limit is 0, soft and hard, and
// they are not dumpable: a program of the same user cannot look into them (it can into a plain
// one, which shows that the look would tell).
TEST_F(SecretCanaryTest, NoCoreDumpAndNoOtherProgramGetsTheKeyFromTheMemory) {
    {
        ChildProcess plain(unprivileged({"sleep", "60"}));
        ASSERT_TRUE(waitUntil([&] { return programOf(plain.pid()) == "sleep"; }, 10s));
        if (!readableByTheUsersPrograms(plain.pid())) {
            GTEST_SKIP() << "the user's programs cannot look into each other here (/proc hidepid?)";
        }
    }
    const auto expectProtected = [](pid_t pid, const char* what) {
        SCOPED_TRACE(what);
        const std::string limits = testing::readFile("/proc/" + std::to_string(pid) + "/limits");
        EXPECT_THAT(limits, ::testing::ContainsRegex("Max core file size +0 +0 +bytes")) << limits;
        EXPECT_FALSE(readableByTheUsersPrograms(pid)) << "another program of the user looks into its memory";
    };
    {
        ChildProcess store(unprivileged({SORVANE_BINARY, "key", "set"}), harness.environment());
        store.writeStdin(canary.substr(0, canary.size() / 2));
        ASSERT_TRUE(waitUntil([&] { return waitsForInput(store.pid()); }, 20s));
        expectProtected(store.pid(), "sorvane key set, holding part of the key");
    }
    auto editor = harness.openWindow("SorvaneEditor");
    editor->activate();
    ASSERT_TRUE(harness.start(unprivileged({}))) << harness.log();
    ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
    ASSERT_TRUE(harness.waitForLog("startRecording ok")) << harness.log();
    {
        SpeechPlayback speech;
        speech.finish();
    }
    ASSERT_EQ(harness.run({"toggle"}).exitCode, 0);
    ASSERT_TRUE(harness.waitForLog("paste command sent")) << harness.log();
    EXPECT_EQ(keySentToTheServer(), "Bearer " + canary) << "the tray application held the key";
    expectProtected(harness.process()->pid(), "the tray application, after a dictation");
    const std::optional<ProcessResult> tray = harness.stop();
    ASSERT_TRUE(tray.has_value()) << "the tray application did not exit on SIGTERM";
}

} // namespace
} // namespace sorvane::test
