// End-to-end tests of `sorvane key set` and `sorvane key status` against the login keyring of the
// test session (scripts/test-session). They use the application's own keyring item, so they hold
// the "keyring" lock and remove the item before and after each test.

#include "platform/linux/keyring/KeyringInspector.h"
#include "support/ChildProcess.h"
#include "support/LocalHTTPServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvane {
namespace {

using sorvane::testing::LocalHTTPServer;
using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::readFile;
using sorvane::testing::runProcess;
using sorvane::testing::ScriptedResponse;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;

const char* const savedTitle = "Groq APIキーを保存しました\n次回の音声入力からこのキーを使います。\n";
const char* const setStatus = "Groq APIキーは設定済みです\n保存先: ログインキーリング\n";
/// A key in the secrets file: its path, and that it wins over the keyring.
std::string setInFileStatus(const std::filesystem::path& file) {
    return "Groq APIキーは設定済みです\n保存先: " + file.string() +
           " の GROQ_API_KEY（ログインキーリングより優先されます）\n";
}
const char* const unsetTitle = "Groq APIキーは未設定です\n";

/// The application's keyring item ("com.talverd.Sorvane", account "groq-api-key").
class ApplicationKeyringItem {
public:
    std::size_t count() const { return keyring_.items("groq-api-key").size(); }
    std::optional<std::string> value() const {
        const auto secret = keyring_.secret("groq-api-key");
        return secret ? std::optional<std::string>(secret->first) : std::nullopt;
    }
    void remove() const { keyring_.clearAll(); }

private:
    sorvane::testing::KeyringInspector keyring_{"com.talverd.Sorvane"};
};

class KeyCommandTest : public ::testing::Test {
protected:
    TemporaryFolder home;
    std::filesystem::path dataHome = home.path() / "data";
    ApplicationKeyringItem item;
    std::map<std::string, std::optional<std::string>> environment{
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", dataHome.string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
    };
    /// Keys given to the program in this test: none may ever show up in its output or log.
    std::vector<std::string> secrets;

    void SetUp() override { item.remove(); }
    void TearDown() override {
        item.remove();
        const std::string log = readFile(logFile());
        for (const std::string& secret : secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << "a key in the debug log";
        }
    }

    std::filesystem::path logFile() const { return dataHome / "Sorvane" / "debug.log"; }

    ProcessResult sorvane(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), SORVANE_BINARY);
        ProcessOptions options;
        options.environment = environment;
        options.standardInput = input;
        ProcessResult result = runProcess(args, options);
        EXPECT_FALSE(result.hung);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(result.out.find(secret), std::string::npos) << "a key on standard output";
            EXPECT_EQ(result.err.find(secret), std::string::npos) << "a key on standard error";
        }
        return result;
    }

    ProcessResult keySet(const std::string& input, const std::string& secret) {
        secrets.push_back(secret);
        return sorvane({"key", "set"}, input);
    }

    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        for (const std::string& line : splitLines(readFile(logFile()))) {
            messages.push_back(line.size() > 21 ? line.substr(21) : line);
        }
        return messages;
    }
};

TEST_F(KeyCommandTest, StatusWithoutAnyKey) {
    const ProcessResult result = sorvane({"key", "status"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.rfind(unsetTitle, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("sorvane key set"), std::string::npos);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(logMessages().empty()) << "the status writes no log line";
}

TEST_F(KeyCommandTest, SetStoresTheNormalisedKeyThenStatusSaysSo) {
    const ProcessResult set = keySet(" \"gsk_cli_first_5e1a\"\r\n", "gsk_cli_first_5e1a");
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, savedTitle);
    EXPECT_EQ(set.err, "");
    EXPECT_EQ(item.value(), "gsk_cli_first_5e1a");
    EXPECT_EQ(logMessages(), std::vector<std::string>{"saved Groq API key to Keychain"});
    // The setup from the command line never marks the onboarding as done.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config" / "Sorvane" / "settings.ini"));

    const ProcessResult status = sorvane({"key", "status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out, setStatus);
}

TEST_F(KeyCommandTest, SetReplacesTheEarlierKey) {
    ASSERT_EQ(keySet("gsk_cli_old_77aa\n", "gsk_cli_old_77aa").exitCode, 0);
    ASSERT_EQ(keySet("gsk_cli_new_88bb\n", "gsk_cli_new_88bb").exitCode, 0);
    EXPECT_EQ(item.count(), 1u);
    EXPECT_EQ(item.value(), "gsk_cli_new_88bb");
}

TEST_F(KeyCommandTest, EmptyInputIsRefusedAndTheStoredKeyStays) {
    ASSERT_EQ(keySet("gsk_cli_keep_1234\n", "gsk_cli_keep_1234").exitCode, 0);
    for (const char* input : {"", "\n", "   \r\n", "\"\"\n", "' \" '\n"}) {
        SCOPED_TRACE(input);
        std::filesystem::remove(logFile());
        const ProcessResult result = sorvane({"key", "set"}, input);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Groq APIキーを保存できませんでした\nAPIキーが空です\n");
        EXPECT_EQ(logMessages(),
                  std::vector<std::string>{"failed to save Groq API key error=APIキーが空です"});
        EXPECT_EQ(item.value(), "gsk_cli_keep_1234");
    }
}

TEST_F(KeyCommandTest, InputThatIsNoSingleKeyIsRefused) {
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"two lines", "gsk_line_one_aaaa\ngsk_line_two_bbbb\n"},
        {"a whole secrets file", "# mine\nGROQ_API_KEY=gsk_line_three_cccc\n"},
        {"far too long", std::string(70 * 1024, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secrets.push_back(c.input.substr(0, 17));
        const ProcessResult result = sorvane({"key", "set"}, c.input);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
        EXPECT_EQ(item.count(), 0u);
    }
}

TEST_F(KeyCommandTest, TheKeyIsNeverTakenFromTheCommandLine) {
    secrets.push_back("gsk_on_the_command_line_42");
    const ProcessResult result = sorvane({"key", "set", "gsk_on_the_command_line_42"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("standard input"), std::string::npos) << result.err;
    const ProcessResult misplaced = sorvane({"key", "gsk_on_the_command_line_42"});
    EXPECT_EQ(misplaced.exitCode, 2);
    EXPECT_EQ(item.count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

TEST_F(KeyCommandTest, UsageAndHelp) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"key"}, 2},           {{"key", "bogus"}, 2},         {{"key", "status", "extra"}, 2},
        {{"key", "--help"}, 0}, {{"key", "set", "--help"}, 0}, {{"key", "status", "-h"}, 0},
    };
    for (const auto& [args, exitCode] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProcessResult result = sorvane(args);
        EXPECT_EQ(result.exitCode, exitCode);
        EXPECT_NE((exitCode == 0 ? result.out : result.err).find("Usage: sorvane key set"),
                  std::string::npos);
    }
    EXPECT_EQ(item.count(), 0u);
}

TEST_F(KeyCommandTest, SecretsFileKeyCountsAndTakesPrecedence) {
    writeFile(dataHome / "Sorvane" / "secrets.env", "GROQ_API_KEY='gsk_from_file_0001'\n");
    secrets.push_back("gsk_from_file_0001");
    const ProcessResult status = sorvane({"key", "status"});
    EXPECT_EQ(status.out, setInFileStatus(dataHome / "Sorvane" / "secrets.env"));

    const ProcessResult set = keySet("gsk_cli_shadowed_0002\n", "gsk_cli_shadowed_0002");
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_EQ(set.out, savedTitle);
    EXPECT_NE(set.err.find("secrets.env"), std::string::npos) << "the user is told the file's key wins";
    EXPECT_EQ(item.value(), "gsk_cli_shadowed_0002");
}

// Like SSH with a private key: a secrets file others can read is used, but `key status` says so,
// on standard error, with the command that mends it.
TEST_F(KeyCommandTest, StatusWarnsWhenOthersCanReadTheSecretsFile) {
    const std::filesystem::path file = dataHome / "Sorvane" / "secrets.env";
    writeFile(file, "GROQ_API_KEY=gsk_exposed_file_0003\n");
    secrets.push_back("gsk_exposed_file_0003");
    const struct {
        unsigned mode;
        std::string warning; ///< on standard error; empty: none
    } cases[] = {
        {0644,
         "⚠️ secrets.env は他のユーザーも読み取れます (モード 0644)。chmod 600 '" +
             file.string() + "' を実行してください\n"},
        {0640,
         "⚠️ secrets.env は他のユーザーも読み取れます (モード 0640)。chmod 600 '" +
             file.string() + "' を実行してください\n"},
        {0600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const ProcessResult status = sorvane({"key", "status"});
        EXPECT_EQ(status.exitCode, 0);
        EXPECT_EQ(status.out, setInFileStatus(file));
        EXPECT_EQ(status.err, c.warning);
    }
}

TEST_F(KeyCommandTest, UnreachableKeyringFailsCleanly) {
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
    environment["DISPLAY"] = std::nullopt;
    const ProcessResult set = keySet("gsk_cli_nowhere_0003\n", "gsk_cli_nowhere_0003");
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err.rfind("Groq APIキーを保存できませんでした\nlogin keyring error", 0), 0u) << set.err;
    const std::vector<std::string> log = logMessages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("failed to save Groq API key error=login keyring error", 0), 0u) << log[0];

    const ProcessResult status = sorvane({"key", "status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out.rfind(unsetTitle, 0), 0u);
}

TEST_F(KeyCommandTest, TranscribeUsesTheKeyThatWasSet) {
    ASSERT_EQ(keySet("gsk_cli_for_transcribe_0004\n", "gsk_cli_for_transcribe_0004").exitCode, 0);
    LocalHTTPServer server;
    server.enqueueResponse(ScriptedResponse::transcription("キーリングのキー"));
    environment["SORVANE_GROQ_BASE_URL"] = server.baseURL();
    const ProcessResult result =
        sorvane({"transcribe", (std::filesystem::path(SORVANE_FIXTURES_DIR) / "speech-ja.m4a").string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "キーリングのキー\n");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer gsk_cli_for_transcribe_0004");
    const std::vector<std::string> log = logMessages();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], "loaded Groq API key from Keychain");
}

/// Runs `sorvane key set` on a pseudo-terminal, types `typed`, and returns everything the
/// terminal showed and the exit status.
std::pair<std::string, int>
keySetOnTerminal(const std::map<std::string, std::optional<std::string>>& environment,
                 const std::string& typed) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (environment.count(name) == 0) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : environment) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string binary = SORVANE_BINARY;
    std::string key = "key";
    std::string set = "set";
    char* argv[] = {binary.data(), key.data(), set.data(), nullptr};

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        return {"forkpty failed", -1}; // and no kill(-1, ...) below, which would reach every process
    }
    std::string shown;
    bool typedYet = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 200) > 0) {
            char buffer[1024];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break; // the child closed the terminal
            }
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        // Type once the prompt is there (echo is off by then).
        if (!typedYet && shown.find(": ") != std::string::npos) {
            [[maybe_unused]] const ssize_t written = ::write(master, typed.data(), typed.size());
            typedYet = true;
        }
    }
    ::close(master);
    int status = 0;
    ::kill(pid, SIGKILL); // no-op when it has ended
    ::waitpid(pid, &status, 0);
    return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(KeyCommandTest, OnATerminalTheKeyIsPromptedForAndNotEchoed) {
    secrets.push_back("gsk_typed_on_tty_0005");
    const auto [shown, exitCode] = keySetOnTerminal(environment, "gsk_typed_on_tty_0005\n");
    EXPECT_EQ(exitCode, 0) << shown;
    EXPECT_NE(shown.find("Groqの無料APIキーを貼り付けてください"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("gsk_typed_on_tty_0005"), std::string::npos) << "the key was echoed: " << shown;
    EXPECT_NE(shown.find("Groq APIキーを保存しました"), std::string::npos) << shown;
    EXPECT_EQ(item.value(), "gsk_typed_on_tty_0005");
}

// With transcription-url naming another server, the key pasted is stored for that server alone:
// the Groq key stays where it is, and each is found only for its own server.
TEST_F(KeyCommandTest, AKeyForAnotherServerIsStoredForItAlone) {
    sorvane::testing::KeyringInspector keyring{"com.talverd.Sorvane"};
    const ProcessResult groq = keySet("gsk_cli_groq_own_41c2\n", "gsk_cli_groq_own_41c2");
    ASSERT_EQ(groq.exitCode, 0) << groq.err;

    writeFile(home.path() / "config" / "Sorvane" / "settings.ini",
              "transcription-url=https://stt.example.org:8443/v1/audio/transcriptions\n");
    ProcessResult status = sorvane({"key", "status"});
    EXPECT_EQ(status.out.rfind("https://stt.example.org:8443 用のAPIキーは未設定です\n", 0), 0u)
        << status.out;

    const ProcessResult set = keySet("sk-cli-local-server-9d0e\n", "sk-cli-local-server-9d0e");
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out.rfind("https://stt.example.org:8443 用のAPIキーを保存しました\n", 0), 0u) << set.out;
    const auto stored = keyring.secret("groq-api-key@https://stt.example.org:8443");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->first, "sk-cli-local-server-9d0e");
    EXPECT_EQ(item.value(), "gsk_cli_groq_own_41c2") << "the Groq key is untouched";
    status = sorvane({"key", "status"});
    EXPECT_EQ(status.out, "https://stt.example.org:8443 用のAPIキーは設定済みです\n");
    EXPECT_EQ(logMessages().back(), "saved API key to Keychain origin=https://stt.example.org:8443");
}

} // namespace
} // namespace sorvane
