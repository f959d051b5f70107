// End-to-end tests of `sorvane history`: the real executable on a history written by the store,
// with a private data folder, re-sending kept audio to a local HTTP server standing in for Groq.
#include "app/History.h"
#include "support/ChildProcess.h"
#include "support/LocalHTTPServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

namespace sorvane {
namespace {

using sorvane::testing::LocalHTTPServer;
using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::runProcess;
using sorvane::testing::ScriptedResponse;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string apiKey = "gsk_history_test_7c1e4b2a";

class HistoryCommandTest : public ::testing::Test {
protected:
    TemporaryFolder home;
    std::filesystem::path dataHome = home.path() / "data";
    std::filesystem::path folder = dataHome / "Sorvane" / "history";
    LocalHTTPServer server;

    void SetUp() override {
        writeFile(dataHome / "Sorvane" / "secrets.env", "GROQ_API_KEY=\"" + apiKey + "\"\n");
        ::chmod((dataHome / "Sorvane" / "secrets.env").c_str(), 0600);
    }

    ProcessResult history(std::vector<std::string> args, bool terminal = false) const {
        args.insert(args.begin(), {SORVANE_BINARY, "history"});
        ProcessOptions options;
        options.standardOutputIsTerminal = terminal;
        options.environment = {
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", dataHome.string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"SORVANE_GROQ_BASE_URL", server.baseURL()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
        };
        ProcessResult result = runProcess(args, options);
        EXPECT_FALSE(result.hung);
        EXPECT_EQ((result.out + result.err).find(apiKey), std::string::npos);
        return result;
    }

    /// A pasted entry without audio, then a failed one whose audio (the speech fixture) is kept.
    void writeHistory() {
        HistoryStore store(folder);
        HistoryEntry pasted;
        pasted.timeMilliseconds = 1'790'000'000'000;
        pasted.durationSeconds = 3.2;
        pasted.outcome = HistoryOutcome::pasted;
        pasted.stopSource = "carbon-hotkey";
        pasted.windowClass = "kate";
        pasted.text = "今日はいい天気ですね。\n二行目";
        store.append(pasted);
        HistoryEntry failed = pasted;
        failed.outcome = HistoryOutcome::failed;
        failed.text.clear();
        failed.reason = "Groq transcription failed with HTTP 503.";
        const std::filesystem::path audio = home.path() / "Sorvane-kept.m4a";
        std::filesystem::copy_file(std::filesystem::path(SORVANE_FIXTURES_DIR) / "speech-ja.m4a", audio);
        store.append(failed, audio);
    }
};

TEST_F(HistoryCommandTest, ListsNewestFirstAsTextAndJSON) {
    EXPECT_EQ(history({}).out, "") << "no history yet";
    writeHistory();
    const ProcessResult listed = history({});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const std::vector<std::string> lines = splitLines(listed.out);
    ASSERT_EQ(lines.size(), 2u) << listed.out;
    EXPECT_THAT(lines[0], MatchesRegex(" *2  [0-9-]+ [0-9:]+    3\\.2s  failed +\\* Groq transcription "
                                       "failed with HTTP 503\\."));
    EXPECT_THAT(lines[1],
                MatchesRegex(" *1  [0-9-]+ [0-9:]+    3\\.2s  pasted + 今日はいい天気ですね。 二行目"));

    const ProcessResult json = history({"--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json array = nlohmann::json::parse(json.out);
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0]["id"], 2);
    EXPECT_EQ(array[0]["outcome"], "failed");
    EXPECT_EQ(array[0]["audioPath"], (folder / "Sorvane-kept.m4a").string());
    EXPECT_EQ(array[1]["text"], "今日はいい天気ですね。\n二行目");
    EXPECT_EQ(array[1]["audioPath"], "");
}

// A stored text with controls (written by an older version, or by hand) never reaches a terminal
// as they are: there they are shown as escapes, into a pipe they are left out; JSON escapes them.
TEST_F(HistoryCommandTest, ControlsInAStoredTextAreShownEscapedOnATerminal) {
    HistoryStore store(folder);
    HistoryEntry entry;
    entry.timeMilliseconds = 1'790'000'000'000;
    entry.outcome = HistoryOutcome::pasted;
    entry.text = "x\x1b]52;c;AAAA\x07y\u202ez";
    store.append(entry);
    const ProcessResult onTerminal = history({}, true);
    ASSERT_EQ(onTerminal.exitCode, 0) << onTerminal.err;
    EXPECT_THAT(onTerminal.out, HasSubstr(" x\\e]52;c;AAAA\\x07y\\u{202E}z\n"));
    EXPECT_EQ(onTerminal.out.find('\x1b'), std::string::npos);
    const ProcessResult piped = history({});
    EXPECT_THAT(piped.out, HasSubstr(" xyz\n"));
    const ProcessResult json = history({"--json"}, true);
    EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(json.out)[0]["text"], entry.text);
}

TEST_F(HistoryCommandTest, ResendTranscribesTheKeptAudioAndSaysWhenThereIsNone) {
    writeHistory();
    server.enqueueResponse(ScriptedResponse::transcription("えーと、届きました。"));
    for (const char* which : {"last", "2"}) {
        SCOPED_TRACE(which);
        if (std::string(which) == "2") {
            server.enqueueResponse(ScriptedResponse::transcription("もう一度。"));
        }
        const ProcessResult resent = history({"resend", which});
        EXPECT_EQ(resent.exitCode, 0) << resent.err;
        EXPECT_EQ(resent.out, std::string(which) == "last" ? "届きました。\n" : "もう一度。\n");
    }
    ASSERT_EQ(server.requestCount(), 2u);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {{"resend", "1"}, 1, "entry 1 (pasted) kept no audio to send again; its words were pasted"},
        {{"resend", "9"}, 1, "no history entry 9"},
        {{"resend", "x"}, 1, "no history entry x"},
        {{"resend"}, 2, "resend needs one ID, or last"},
        {{"--json", "x"}, 2, "--json takes no argument"},
        {{"frobnicate"}, 2, "unknown argument 'frobnicate'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ProcessResult result = history(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
    EXPECT_EQ(server.requestCount(), 2u);

    // A failure of the re-send exits as transcribe does.
    server.enqueueResponse(ScriptedResponse::json(401, R"({"error":{"message":"Invalid API Key"}})"));
    const ProcessResult rejected = history({"resend", "last"});
    EXPECT_EQ(rejected.exitCode, 1);
    EXPECT_THAT(rejected.err, HasSubstr("HTTP 401"));
}

TEST_F(HistoryCommandTest, ClearRemovesEntriesAndAudio) {
    writeHistory();
    const ProcessResult cleared = history({"clear"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "history cleared: 2 entries\n");
    EXPECT_TRUE(HistoryStore(folder).entries().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "Sorvane-kept.m4a"));
    EXPECT_EQ(history({"resend", "last"}).exitCode, 1);
}

// Readers beside a writer that appends and trims: every listing parses and is whole.
TEST_F(HistoryCommandTest, ConcurrentListingsWhileTheHistoryIsWritten) {
    writeHistory();
    std::thread writer([this] {
        HistoryStore store(folder, 20);
        HistoryEntry entry;
        entry.outcome = HistoryOutcome::pasted;
        entry.text = std::string(300, 'z');
        for (int i = 0; i < 200; ++i) {
            store.append(entry);
        }
    });
    for (int i = 0; i < 5; ++i) {
        const ProcessResult json = history({"--json"});
        EXPECT_EQ(json.exitCode, 0) << json.err;
        const nlohmann::json array = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(array.is_array()) << json.out;
        for (std::size_t k = 1; k < array.size(); ++k) {
            EXPECT_EQ(array[k - 1]["id"].get<int>(), array[k]["id"].get<int>() + 1);
        }
    }
    writer.join();
}

} // namespace
} // namespace sorvane
