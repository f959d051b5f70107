// Sorvane's fcitx5 module loaded into a real fcitx5 with mozc on the test display, from a
// `cmake --install` of this build (tests/support/input-method/sorvane-test-input-method with
// SORVANE_TEST_FCITX5_ADDON), called over the bus as Sorvane calls it
// (tests/support/input-method/sorvane-test-im-client, run as the input method's user). Real
// programs get the commits and are read back through themselves: xterm runs
// `stty raw -echo; cat > FILE` (every byte as it comes, Return as "\r"), mousepad saves its buffer.
// fcitx5 with the module, xterm and mousepad start once for that suite. Two more suites: fcitx5 as
// the input method of a headless sway, committing into a GTK entry on Wayland; fcitx5 without the
// module.

#include "DesktopTestSupport.h"
#include "core/delivery/InputMethodCommitProtocol.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sorvane::test {
namespace {

namespace Protocol = InputMethodCommitProtocol;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

/// A child that answers one line of standard output for each line written to its standard input
/// (sorvane-test-im-client): the bus client stays connected between calls.
class LineClient {
public:
    /// `overrides`: variables set (or, with nullopt, removed) in the child's environment.
    explicit LineClient(const std::vector<std::string>& argv,
                        const std::map<std::string, std::optional<std::string>>& overrides = {}) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            if (!overrides.contains(variable.substr(0, variable.find('=')))) {
                environment.push_back(variable);
            }
        }
        for (const auto& [name, value] : overrides) {
            if (value) {
                environment.push_back(name + "=" + *value);
            }
        }
        std::vector<char*> args, envp;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        for (const std::string& variable : environment) {
            envp.push_back(const_cast<char*>(variable.c_str()));
        }
        envp.push_back(nullptr);
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        stdin_ = input[1];
        stdout_ = output[0];
    }
    ~LineClient() {
        ::close(stdin_);
        for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(25ms);
            if (i == 100) {
                ::kill(pid_, SIGKILL);
            }
        }
        ::close(stdout_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    /// Sends the request and waits (at most 10 s) for the answer; an answer {"error": "client"}
    /// when none came.
    json call(const json& request) {
        const std::string line = request.dump() + "\n";
        for (std::size_t written = 0; written < line.size();) {
            const ssize_t n = ::write(stdin_, line.data() + written, line.size() - written);
            if (n <= 0) {
                return {{"error", "client"}, {"message", "the client ended"}};
            }
            written += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            // Other programs may share the client's output (a service the bus started for it):
            // only a JSON object is an answer.
            for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
                const std::string answer = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                json parsed = json::parse(answer, nullptr, false);
                if (parsed.is_object()) {
                    return parsed;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd descriptor{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
                return {{"error", "client"}, {"message", "no answer"}};
            }
            char chunk[4096];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                return {{"error", "client"}, {"message", "the client ended"}};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

struct FocusedContext {
    std::string id, program, frontend;
    bool password = false;
    bool composing = false;
    std::string error; ///< the D-Bus error's name when the call failed
};

struct CommitAnswer {
    bool committed = false;
    std::string reason;
    std::string error;
};

/// Installs this build's module (`cmake --install --component fcitx5`) under `prefix`; "" or
/// what went wrong.
std::string installModule(const std::filesystem::path& prefix) {
    const ProcessResult installed = runProcess({SORVANE_CMAKE_COMMAND, "--install", SORVANE_BUILD_DIR,
                                                "--component", "fcitx5", "--prefix", prefix.string()});
    return installed.exitCode == 0 ? "" : "cmake --install failed: " + installed.out + installed.err;
}

/// Sorvane's calls, through a client.
class ModuleCalls {
public:
    explicit ModuleCalls(LineClient& client) : client_(client) {}

    FocusedContext focusedContext(const std::string& destination = Protocol::busName) {
        const json answer =
            client_.call({{"method", Protocol::focusedContextMethod}, {"destination", destination}});
        FocusedContext context;
        if (answer.contains("error")) {
            context.error = answer["error"].get<std::string>() + " " + answer.value("message", "");
            return context;
        }
        const json& reply = answer["reply"];
        context.id = reply[0];
        context.program = reply[1];
        context.frontend = reply[2];
        context.password = reply[3];
        context.composing = reply[4];
        return context;
    }

    CommitAnswer commit(const std::string& id, const std::string& text, bool pressReturn) {
        const json answer = client_.call(
            {{"method", Protocol::commitMethod}, {"args", json::array({id, text, pressReturn})}});
        CommitAnswer result;
        if (answer.contains("error")) {
            result.error = answer["error"].get<std::string>() + " " + answer.value("message", "");
            return result;
        }
        result.committed = answer["reply"][0];
        result.reason = answer["reply"][1];
        return result;
    }

private:
    LineClient& client_;
};

/// fcitx5 with mozc (and the module, from `addonPrefix` when given), on in every new window of
/// the programs started through `command`, for as long as the object lives.
class InputMethod {
public:
    explicit InputMethod(const std::optional<std::filesystem::path>& addonPrefix) {
        ChildProcess::EnvironmentChanges changes{{"SORVANE_TEST_FCITX5_ADDON", std::nullopt}};
        if (addonPrefix) {
            changes = {{"SORVANE_TEST_FCITX5_ADDON", addonPrefix->string()}};
        }
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{testInputMethodProgram(), report().string(), "fcitx5"}, changes);
        if (!process_->waitForFile(report() / "run", 60s)) {
            throw std::runtime_error("fcitx5 did not start: " + process_->stderrSoFar());
        }
        home_ = std::filesystem::read_symlink(report() / "home");
        // What the input method's user runs must be readable by it (a clone may sit in a private
        // folder).
        for (const char* program : {SORVANE_TEST_IM_CLIENT, SORVANE_TEST_GTK_ENTRY}) {
            const std::filesystem::path copy = home_ / std::filesystem::path(program).filename();
            std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(copy, std::filesystem::perms(0755));
        }
    }
    ~InputMethod() {
        process_->sendSignal(SIGTERM);
        if (!process_->waitFor(15s)) {
            process_->sendSignal(SIGKILL);
            process_->wait();
        }
    }
    InputMethod(const InputMethod&) = delete;
    InputMethod& operator=(const InputMethod&) = delete;

    /// `argv` run as the input method's user, in its session.
    std::vector<std::string> command(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), (report() / "run").string());
        return argv;
    }
    /// The client of the module, run as the input method's user.
    std::vector<std::string> client() const {
        return command(
            {"python3", (home_ / std::filesystem::path(SORVANE_TEST_IM_CLIENT).filename()).string()});
    }
    const std::filesystem::path& home() const { return home_; }
    std::string busAddress() const {
        std::string address = testing::readFile(report() / "bus");
        while (!address.empty() && address.back() == '\n') {
            address.pop_back();
        }
        return address;
    }
    std::string log() const { return testing::readFile(report() / "input-method.log"); }

private:
    std::filesystem::path report() const { return folder_.path() / "input-method"; }

    TemporaryFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::filesystem::path home_;
};

/// A program's window on the test display, started through the input method.
struct Window {
    std::string name;
    std::string program;    ///< what the module reports as the context's program
    std::string frontend;   ///< fcitx5's frontend serving it
    std::string returnText; ///< what one Return adds to the file the program is read back from
    std::filesystem::path file;
    std::unique_ptr<ChildProcess> process;
    std::string window; ///< its X window id
};

/// Starts `argv` and waits until a new visible window of `windowClass` shows; its id, or "".
std::string launch(Window& window, const std::vector<std::string>& argv, const std::string& windowClass) {
    const auto windows = [&] {
        return testing::splitLines(
            runProcess({"xdotool", "search", "--onlyvisible", "--class", windowClass}).out);
    };
    const std::vector<std::string> before = windows();
    window.process = std::make_unique<ChildProcess>(argv);
    waitUntil(
        [&] {
            for (const std::string& id : windows()) {
                if (!id.empty() && std::find(before.begin(), before.end(), id) == before.end()) {
                    window.window = id;
                    return true;
                }
            }
            return false;
        },
        30s);
    return window.window;
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

class Fcitx5AddonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        setupError_.clear();
        prefix_ = std::make_unique<TemporaryFolder>();
        const ProcessResult installed =
            runProcess({SORVANE_CMAKE_COMMAND, "--install", SORVANE_BUILD_DIR, "--component", "fcitx5",
                        "--prefix", prefix_->path().string()});
        if (installed.exitCode != 0) {
            setupError_ = "cmake --install failed: " + installed.out + installed.err;
            return;
        }
        try {
            inputMethod_ = std::make_unique<InputMethod>(prefix_->path());
        } catch (const std::exception& error) {
            setupError_ = error.what();
            return;
        }
        client_ = std::make_unique<LineClient>(inputMethod_->client());
        calls_ = std::make_unique<ModuleCalls>(*client_);

        const std::filesystem::path home = inputMethod_->home();
        xterm_ =
            std::make_unique<Window>(Window{"xterm", "xterm", "xim", "\r", home / "terminal.txt", {}, {}});
        mousepad_ = std::make_unique<Window>(
            Window{"mousepad", "mousepad", "dbus", "\n", home / "editor.txt", {}, {}});
        testing::writeFile(mousepad_->file, "");
        runProcess({"chmod", "a+rw", mousepad_->file.string()});
        runProcess({"chmod", "a+rwx", home.string()});
        const std::string cat = "stty raw -echo; cat > '" + xterm_->file.string() + "'";
        if (launch(*xterm_, inputMethod_->command({"xterm", "-e", "sh", "-c", cat}), "XTerm").empty()) {
            setupError_ = "xterm did not show a window";
            return;
        }
        if (!waitUntil(
                [&] {
                    return runProcess({"pgrep", "-f", "--", xterm_->file.string()}).exitCode == 0;
                },
                30s)) {
            setupError_ = "xterm's shell did not start cat";
            return;
        }
        if (launch(*mousepad_,
                   inputMethod_->command({"mousepad", "--disable-server", mousepad_->file.string()}),
                   "Mousepad")
                .empty()) {
            setupError_ = "mousepad did not show a window";
        }
    }
    static void TearDownTestSuite() {
        calls_.reset();
        client_.reset();
        xterm_.reset();
        mousepad_.reset();
        inputMethod_.reset();
        prefix_.reset();
    }

    void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }
    void TearDown() override {
        if (::testing::Test::HasFailure() && inputMethod_) {
            std::cerr << "--- input method log ---\n" << inputMethod_->log() << "--- end ---\n";
        }
    }

    static ModuleCalls& calls() { return *calls_; }
    static Window& xterm() { return *xterm_; }
    static Window& mousepad() { return *mousepad_; }
    static std::vector<Window*> programs() { return {xterm_.get(), mousepad_.get()}; }

    /// Raises the window and waits until the module reports its program's context as focused;
    /// that context's id, or "".
    static std::string activate(const Window& window) {
        runProcess({"xdotool", "windowactivate", "--sync", window.window});
        std::string id;
        waitUntil(
            [&] {
                const FocusedContext context = calls().focusedContext();
                if (context.program == window.program && !context.id.empty()) {
                    id = context.id;
                    return true;
                }
                return false;
            },
            10s);
        return id;
    }

    /// What the program holds now: xterm's file; mousepad's buffer, saved (it is raised first).
    static std::string read(const Window& window) {
        if (&window == mousepad_.get()) {
            runProcess({"xdotool", "windowactivate", "--sync", window.window});
            keys::tap("ctrl+s");
            std::this_thread::sleep_for(300ms);
        }
        return testing::readFile(window.file);
    }

    /// Waits until the program holds `expected`, then a little longer: it holds it still (nothing
    /// came twice or late). What it holds.
    static std::string settle(const Window& window, const std::string& expected) {
        std::string got;
        waitUntil(
            [&] {
                got = read(window);
                return got == expected;
            },
            10s);
        if (got == expected) {
            std::this_thread::sleep_for(500ms);
            got = read(window);
        }
        return got;
    }

    static inline std::string setupError_;
    static inline std::unique_ptr<TemporaryFolder> prefix_;
    static inline std::unique_ptr<InputMethod> inputMethod_;
    static inline std::unique_ptr<LineClient> client_;
    static inline std::unique_ptr<ModuleCalls> calls_;
    static inline std::unique_ptr<Window> xterm_;
    static inline std::unique_ptr<Window> mousepad_;
};

// The focused program's context: its id (32 hex digits, the same for as long as the context
// lives, another for another window), its program and frontend; no password field, nothing
// composed.
TEST_F(Fcitx5AddonTest, TellsTheFocusedContextOfEachProgram) {
    const std::regex identifier("[0-9a-f]{32}");
    std::map<std::string, std::string> ids;
    for (Window* window : programs()) {
        SCOPED_TRACE(window->name);
        const std::string id = activate(*window);
        ASSERT_FALSE(id.empty()) << "the module never reported " << window->program
                                 << "'s context; last: " << calls().focusedContext().program;
        const FocusedContext context = calls().focusedContext();
        EXPECT_EQ(context.error, "");
        EXPECT_TRUE(std::regex_match(context.id, identifier)) << context.id;
        EXPECT_EQ(context.program, window->program);
        EXPECT_EQ(context.frontend, window->frontend);
        EXPECT_FALSE(context.password);
        EXPECT_FALSE(context.composing);
        ids[window->name] = id;
    }
    EXPECT_NE(ids["xterm"], ids["mousepad"]);
    for (Window* window : programs()) {
        EXPECT_EQ(activate(*window), ids[window->name]) << window->name << "'s context changed its id";
    }
}

// A commit lands once, exactly as sent; with pressReturn one Return follows it.
TEST_F(Fcitx5AddonTest, ACommitLandsOnceAndPressReturnAddsOneReturn) {
    for (Window* window : programs()) {
        SCOPED_TRACE(window->name);
        const std::string id = activate(*window);
        ASSERT_FALSE(id.empty());
        const std::string before = read(*window);
        const CommitAnswer first = calls().commit(id, "今日は晴れです。", false);
        EXPECT_TRUE(first.committed) << first.reason << first.error;
        EXPECT_EQ(first.reason, "");
        EXPECT_EQ(settle(*window, before + "今日は晴れです。"), before + "今日は晴れです。");
        const CommitAnswer second = calls().commit(id, "明日も", true);
        EXPECT_TRUE(second.committed) << second.reason << second.error;
        const std::string expected = before + "今日は晴れです。明日も" + window->returnText;
        EXPECT_EQ(settle(*window, expected), expected);
    }
    // Tab and line feed are text.
    const std::string id = activate(mousepad());
    const std::string before = read(mousepad());
    EXPECT_TRUE(calls().commit(id, "一\t二\n三", false).committed);
    EXPECT_EQ(settle(mousepad(), before + "一\t二\n三"), before + "一\t二\n三");
}

// A composition left open ("kyou", shown as きょう) is committed before the text as one string,
// without mozc's hint ("[Tabキーで選択]", drawn by fcitx5 itself for xterm), and mozc forgets it:
// the next Return is a plain Return, not the composition again.
TEST_F(Fcitx5AddonTest, AnOpenCompositionGoesBeforeTheTextAndTheEnginesHintNowhere) {
    for (Window* window : programs()) {
        SCOPED_TRACE(window->name);
        const std::string id = activate(*window);
        ASSERT_FALSE(id.empty());
        const std::string before = read(*window);
        runProcess({"xdotool", "type", "--delay", "60", "kyou"});
        EXPECT_TRUE(waitUntil([&] { return calls().focusedContext().composing; }, 5s))
            << "mozc composed nothing";
        const CommitAnswer answer = calls().commit(id, "雨", false);
        EXPECT_TRUE(answer.committed) << answer.reason << answer.error;
        const std::string expected = before + "きょう雨";
        EXPECT_EQ(settle(*window, expected), expected);
        const FocusedContext after = calls().focusedContext();
        EXPECT_EQ(after.id, id);
        EXPECT_FALSE(after.composing) << "mozc still holds the composition";
        keys::tap("Return");
        const std::string got = settle(*window, expected + window->returnText);
        EXPECT_EQ(got, expected + window->returnText);
        EXPECT_THAT(got, Not(HasSubstr("Tab")));
        EXPECT_EQ(occurrences(got, "きょう"), occurrences(before, "きょう") + 1) << got;
    }
}

// A context that lost the focus to another window gets nothing, and neither does the window that
// has it; an id no context has is no such context.
TEST_F(Fcitx5AddonTest, AContextThatLostTheFocusGetsNothingAndNoOtherWindowDoes) {
    const std::string xtermId = activate(xterm());
    const std::string mousepadId = activate(mousepad());
    ASSERT_FALSE(xtermId.empty());
    ASSERT_FALSE(mousepadId.empty());
    const std::string xtermBefore = read(xterm());
    const std::string mousepadBefore = read(mousepad());

    const CommitAnswer toXterm = calls().commit(xtermId, "届かない", true);
    EXPECT_FALSE(toXterm.committed);
    EXPECT_EQ(toXterm.reason, Protocol::notFocused) << toXterm.error;
    EXPECT_EQ(activate(xterm()), xtermId);
    const CommitAnswer toMousepad = calls().commit(mousepadId, "届かない", true);
    EXPECT_FALSE(toMousepad.committed);
    EXPECT_EQ(toMousepad.reason, Protocol::notFocused) << toMousepad.error;
    for (const char* id : {"00000000000000000000000000000000", "not-an-id", ""}) {
        const CommitAnswer answer = calls().commit(id, "届かない", true);
        EXPECT_FALSE(answer.committed) << id;
        EXPECT_EQ(answer.reason, Protocol::noSuchContext) << id << answer.error;
    }

    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read(xterm()), xtermBefore);
    EXPECT_EQ(read(mousepad()), mousepadBefore);
}

// Empty texts and texts with control characters (other than tab and line feed) are refused and
// nothing arrives.
TEST_F(Fcitx5AddonTest, EmptyTextsAndControlCharactersAreRefused) {
    const std::string id = activate(xterm());
    ASSERT_FALSE(id.empty());
    const std::string before = read(xterm());
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"", Protocol::emptyText},
        {"a\x1b[31mb", Protocol::unsafeText},
        {"ls\r", Protocol::unsafeText},
        {"a\xC2\x85"
         "b",
         Protocol::unsafeText},
    };
    for (const auto& [text, reason] : cases) {
        const CommitAnswer answer = calls().commit(id, text, true);
        EXPECT_FALSE(answer.committed) << json(text).dump();
        EXPECT_EQ(answer.reason, reason) << json(text).dump() << answer.error;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read(xterm()), before);
}

// A password field (a GTK entry with its text hidden) is reported as one and never committed
// into.
TEST_F(Fcitx5AddonTest, APasswordFieldIsReportedAndNeverCommittedInto) {
    Window field{
        "password field", "sorvane-password", "dbus", "", inputMethod_->home() / "password.txt", {}, {}};
    const std::string program =
        (inputMethod_->home() / std::filesystem::path(SORVANE_TEST_GTK_ENTRY).filename()).string();
    ASSERT_FALSE(launch(field, inputMethod_->command({"python3", program, field.file.string(), "--password"}),
                        "SorvanePassword")
                     .empty())
        << "the password window did not show";
    const std::string id = activate(field);
    ASSERT_FALSE(id.empty()) << "the module never reported the password field's context";
    const FocusedContext context = calls().focusedContext();
    EXPECT_TRUE(context.password);
    const CommitAnswer answer = calls().commit(id, "秘密", true);
    EXPECT_FALSE(answer.committed);
    EXPECT_EQ(answer.reason, Protocol::password) << answer.error;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(testing::readFile(field.file), "");
    field.process->sendSignal(SIGTERM);
    field.process->waitFor(5s);
}

// A caller of another user than fcitx5's is refused with an error, and nothing is committed.
TEST_F(Fcitx5AddonTest, ACallerOfAnotherUserIsRefused) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "fcitx5 runs as this test's own user: there is no other user to call as";
    }
    const std::string id = activate(xterm());
    ASSERT_FALSE(id.empty());
    const std::string before = read(xterm());
    // Debian's Python, where python3-gi is.
    LineClient stranger({"/usr/bin/python3", SORVANE_TEST_IM_CLIENT},
                        {{"DBUS_SESSION_BUS_ADDRESS", inputMethod_->busAddress()}});
    ModuleCalls strangerCalls(stranger);
    const FocusedContext context = strangerCalls.focusedContext();
    EXPECT_THAT(context.error, HasSubstr(Protocol::accessDeniedError));
    EXPECT_EQ(context.id, "");
    const CommitAnswer answer = strangerCalls.commit(id, "他人", false);
    EXPECT_FALSE(answer.committed);
    EXPECT_THAT(answer.error, HasSubstr(Protocol::accessDeniedError));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read(xterm()), before);
}

// How long from the call to the text in xterm's file, over ten commits (a figure for the record,
// not a check); each lands once.
TEST_F(Fcitx5AddonTest, CommitToTextInXterm) {
    const std::string id = activate(xterm());
    ASSERT_FALSE(id.empty());
    std::vector<double> toText, toAnswer;
    for (int run = 0; run < 10; ++run) {
        const std::string expected = read(xterm()) + "計測" + std::to_string(run);
        const auto start = std::chrono::steady_clock::now();
        const CommitAnswer answer = calls().commit(id, "計測" + std::to_string(run), false);
        const auto answered = std::chrono::steady_clock::now();
        ASSERT_TRUE(answer.committed) << answer.reason << answer.error;
        const auto deadline = start + 5s;
        while (testing::readFile(xterm().file) != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        const auto landed = std::chrono::steady_clock::now();
        ASSERT_EQ(testing::readFile(xterm().file), expected);
        toText.push_back(std::chrono::duration<double, std::milli>(landed - start).count());
        toAnswer.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    };
    std::cerr << "[ commit to text ] xterm median " << median(toText) << " ms (answer " << median(toAnswer)
              << " ms); runs:";
    for (const double ms : toText) {
        std::cerr << " " << ms;
    }
    std::cerr << "\n";
    EXPECT_THAT(inputMethod_->log(), Not(HasSubstr("計測")));
}

/// Where the system's fcitx5 keeps its modules: its dbus module's folder.
std::filesystem::path systemAddonFolder() {
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
        if (std::filesystem::exists(entry.path() / "fcitx5" / "libdbus.so")) {
            return entry.path() / "fcitx5";
        }
    }
    return {};
}

// On Wayland (a headless sway, fcitx5 as its input method through the compositor's input method
// protocol, a GTK entry on the compositor): a commit made outside key handling reaches the entry
// that has the focus at once, with no key after it (fcitx5 5.0 sends what its Wayland connections
// queue only after the next event it reads; the module flushes them). fcitx5 (without mozc) and
// the entry run as this test's user, on a bus of their own.
TEST(Fcitx5AddonOnWaylandTest, ACommitArrivesWithNoKeyAfterIt) {
    TemporaryFolder folder;
    const std::filesystem::path prefix = folder.path() / "prefix";
    ASSERT_EQ(installModule(prefix), "");
    const std::filesystem::path systemAddons = systemAddonFolder();
    ASSERT_FALSE(systemAddons.empty())
        << "fcitx5's dbus module is not installed (scripts/install-deps installs it)";
    std::string moduleFolder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix)) {
        if (entry.path().filename() == "sorvane.so") {
            moduleFolder = entry.path().parent_path().string();
        }
    }
    std::unique_ptr<Compositor> compositor;
    try {
        compositor = std::make_unique<Compositor>();
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    std::filesystem::create_directories(folder.path() / "home");
    const std::string script =
        "fcitx5 --replace >\"$FOLDER/fcitx5.log\" 2>&1 & echo $! >\"$FOLDER/pids\"; "
        "GDK_BACKEND=wayland GTK_IM_MODULE=wayland /usr/bin/python3 \"$ENTRY\" \"$FOLDER/entry.txt\" "
        ">\"$FOLDER/entry.log\" 2>&1 & echo $! >>\"$FOLDER/pids\"; "
        "exec /usr/bin/python3 \"$CLIENT\"";
    LineClient client({"dbus-run-session", "--", "sh", "-c", script},
                      {{"FOLDER", folder.path().string()},
                       {"ENTRY", SORVANE_TEST_GTK_ENTRY},
                       {"CLIENT", SORVANE_TEST_IM_CLIENT},
                       {"WAYLAND_DISPLAY", compositor->waylandDisplay()},
                       {"DISPLAY", std::nullopt},
                       {"HOME", (folder.path() / "home").string()},
                       {"XDG_CONFIG_HOME", (folder.path() / "home" / ".config").string()},
                       {"FCITX_ADDON_DIRS", moduleFolder + ":" + systemAddons.string()},
                       {"XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/share"},
                       {"NO_AT_BRIDGE", "1"},
                       {"LANG", "C.UTF-8"},
                       {"LC_ALL", "C.UTF-8"}});
    // fcitx5 and the entry are the shell's children, not the client's: they are ended here.
    struct Ending {
        std::filesystem::path pids;
        ~Ending() {
            for (const std::string& pid : testing::splitLines(testing::readFile(pids))) {
                if (!pid.empty()) {
                    ::kill(std::stoi(pid), SIGTERM);
                }
            }
        }
    } ending{folder.path() / "pids"};
    ModuleCalls calls(client);
    const std::string log = (folder.path() / "fcitx5.log").string();

    FocusedContext context;
    waitUntil(
        [&] {
            context = calls.focusedContext();
            return !context.id.empty() && context.frontend.starts_with("wayland");
        },
        30s);
    ASSERT_FALSE(context.id.empty()) << "no focused context on Wayland; last: " << context.error
                                     << "\nfcitx5: " << testing::readFile(log)
                                     << "\nentry: " << testing::readFile(folder.path() / "entry.log");
    const CommitAnswer answer = calls.commit(context.id, "こんにちは", false);
    EXPECT_TRUE(answer.committed) << answer.reason << answer.error;
    EXPECT_TRUE(waitUntil([&] { return testing::readFile(folder.path() / "entry.txt") == "こんにちは"; }, 3s))
        << "the entry holds \"" << testing::readFile(folder.path() / "entry.txt") << "\"";
}

// Without the module in fcitx5 there is no object: the call fails with the bus's error for a
// name nobody owns, and fcitx5's own connection has no such object either.
TEST(Fcitx5WithoutTheAddonTest, TheObjectIsAbsentAndTheCallFailsClearly) {
    std::unique_ptr<InputMethod> inputMethod;
    try {
        inputMethod = std::make_unique<InputMethod>(std::nullopt);
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    LineClient client(inputMethod->client());
    ModuleCalls calls(client);
    EXPECT_THAT(calls.focusedContext().error, HasSubstr("org.freedesktop.DBus.Error.ServiceUnknown"));
    EXPECT_THAT(calls.focusedContext("org.fcitx.Fcitx5").error,
                HasSubstr("org.freedesktop.DBus.Error.UnknownObject"));
    EXPECT_THAT(inputMethod->log(), Not(HasSubstr("sorvane addon loaded")));
}

} // namespace
} // namespace sorvane::test
