// End-to-end tests of `sorvane diagnose` in the test session (scripts/test-session): the verdict
// and checklist for each state of the four checks, the exit status, and the Linux facts, among
// them the hotkey report asked of a running instance and the XEmbed tray. The key cases use the
// application's own keyring item, hence the keyring lock; the tray case owns a selection on the
// shared display, hence the x11 lock.

#include "app/History.h"
#include "platform/linux/ipc/UnixSocketSingleInstance.h"
#include "platform/linux/keyring/KeyringInspector.h"
#include "support/ChildProcess.h"

#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

namespace sorvane {
namespace {

using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::runProcess;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

// A recognisable key. diagnose() searches both output streams for its word CANARY, so a key that a
// test stores needs that word to be covered by the check.
constexpr const char* canaryKey = "gsk_CANARY_diagnose_8rTq2W";

// A test puts the machine into a state through giveKey(), writeLog(), the keyring and the
// environment map, then runs diagnose() and splits the output with verdictLines() and factLines().
// The paths are built from home in declaration order, so home has to stay first and environment
// after the folders it names.
class DiagnoseCommandTest : public ::testing::Test {
protected:
    TemporaryFolder home;
    std::filesystem::path dataHome = home.path() / "data";
    std::filesystem::path runtime = home.path() / "run";
    std::filesystem::path logFile = dataHome / "Sorvane" / "debug.log";
    // Works on the keyring item of the application itself, which is outside the temporary home and
    // so would outlive a test if it were not cleared.
    sorvane::testing::KeyringInspector keyring{"com.talverd.Sorvane"};
    // Handed to the program at each run, so a test changes an entry and runs again. The two
    // session variables get no value, which leaves the X display as the sign of the session.
    // DISPLAY is not listed and comes from the test's own environment unless a test sets it.
    std::map<std::string, std::optional<std::string>> environment{
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", dataHome.string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_SESSION_TYPE", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        // The sound server's socket is found through XDG_RUNTIME_DIR, which the tests change.
        {"PULSE_SERVER", soundServerAddress()},
    };

    // Finds the real sound server from the test's own environment, before the program gets another
    // XDG_RUNTIME_DIR. PULSE_SERVER wins when set. Otherwise a runtime folder /run/user/1000 gives
    // unix:/run/user/1000/pulse/native, and without one the folder is /run.
    static std::string soundServerAddress() {
        if (const char* server = std::getenv("PULSE_SERVER")) {
            return server;
        }
        const char* runtimeFolder = std::getenv("XDG_RUNTIME_DIR");
        return std::string("unix:") + (runtimeFolder != nullptr ? runtimeFolder : "/run") + "/pulse/native";
    }

    void SetUp() override {
        // Cleared before the test as well as after it, since a run that was broken off may have
        // left a key that would turn a "no key" case into a ready one.
        keyring.clearAll();
        std::filesystem::create_directories(runtime);
        // A runtime folder has to belong to its owner alone, and a newly created one gets its mode
        // from the umask.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    }
    void TearDown() override { keyring.clearAll(); }

    std::filesystem::path secretsFile() const { return dataHome / "Sorvane" / "secrets.env"; }
    /// A key in a secrets file that its owner alone can read.
    void giveKey() {
        // The mode is set after writing, because a new file takes its mode from the umask. If
        // others could read it, a warning would head the facts and move every index that the tests
        // use.
        writeFile(secretsFile(), std::string("GROQ_API_KEY=") + canaryKey + "\n");
        ::chmod(secretsFile().c_str(), 0600);
    }
    // The line is 29 bytes long with its line feed, a number that the first test compares with the
    // file size.
    void writeLog() { writeFile(logFile, "2026-01-01T00:00:00Z started\n"); }

    ProcessResult diagnose(std::vector<std::string> args = {}) {
        // The program and the subcommand go in front of the given arguments, so {"--help"} becomes
        // sorvane diagnose --help.
        args.insert(args.begin(), {SORVANE_BINARY, "diagnose"});
        ProcessOptions options;
        options.environment = environment;
        ProcessResult result = runProcess(args, options);
        EXPECT_FALSE(result.hung);
        // Checked in this helper so that each run of the command, whatever the test is about, also
        // shows that no stored key is printed.
        EXPECT_EQ(result.out.find("CANARY"), std::string::npos) << "the key on standard output";
        EXPECT_EQ(result.err.find("CANARY"), std::string::npos) << "the key on standard error";
        return result;
    }

    /// The lines from the title to the end of the checklist (before "Linuxの状態:").
    static std::vector<std::string> verdictLines(const std::string& out) {
        std::vector<std::string> lines;
        for (const std::string& line : splitLines(out)) {
            // When the heading is missing the whole output is returned, and the exact comparisons
            // in the tests then fail with all of it shown.
            if (line == "Linuxの状態:") {
                break;
            }
            lines.push_back(line);
        }
        // Drops the one blank line that separates the checklist from the heading. Blank lines
        // inside the checklist stay, which is why the expected lists contain empty strings.
        if (!lines.empty() && lines.back().empty()) {
            lines.pop_back();
        }
        return lines;
    }
    /// The lines after "Linuxの状態:".
    static std::vector<std::string> factLines(const std::string& out) {
        const std::vector<std::string> all = splitLines(out);
        // Without the heading the result is empty, so a test has to assert the size before it uses
        // an index.
        const auto heading = std::find(all.begin(), all.end(), "Linuxの状態:");
        return heading == all.end() ? std::vector<std::string>{}
                                    : std::vector<std::string>(heading + 1, all.end());
    }
};

TEST_F(DiagnoseCommandTest, ReadyWithAndWithoutALog) {
    giveKey();
    ProcessResult result = diagnose();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_THAT(
        verdictLines(result.out),
        ElementsAre("診断結果: 使用できます", "✅ Groq APIキー: 設定済み", "✅ キー入力: 送れます",
                    "✅ マイク: 使用できます", "⚠️ debug.log: まだ作成されていません", "",
                    "debug.log: " + logFile.string(), "",
                    "録音できる状態です。うまく貼り付かない場合は、ログをファイルマネージャで表示して直近の状"
                    "態を確認してください。"));
    EXPECT_EQ(result.err, "");

    writeLog();
    result = diagnose();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(verdictLines(result.out), Contains("✅ debug.log: 作成済み"));
    EXPECT_EQ(std::filesystem::file_size(logFile), 29u) << "diagnose writes no log line";
}

TEST_F(DiagnoseCommandTest, EachMissingPieceHasItsLineAndHintAndFailsTheVerdict) {
    struct Case {
        const char* name;
        bool key;
        bool display;
        bool soundServer;
        bool log;
        std::vector<std::string> checks; ///< the four status lines
        std::vector<std::string> hints;  ///< the lines after "次に確認すること:"
    };
    const std::string noKeyHint = "- メニューの「Groq APIキーを設定…」からキーを保存してください。";
    const std::string trustHint =
        "- キー入力を送れません。トレイメニューの「キー入力の許可について」を見てください。";
    const std::string micHint = "- サウンドサーバー（PulseAudio または "
                                "PipeWire）に接続できませんでした。サウンド設定を確認してください。";
    const std::string logHint = "- まだログがありません。一度Sorvaneを起動して録音してみてください。";
    const std::vector<Case> cases = {
        {"no key",
         false,
         true,
         true,
         true,
         {"⚠️ Groq APIキー: 未設定", "✅ キー入力: 送れます", "✅ マイク: 使用できます",
          "✅ debug.log: 作成済み"},
         {noKeyHint}},
        {"no display",
         true,
         false,
         true,
         true,
         {"✅ Groq APIキー: 設定済み", "⚠️ キー入力: 送れません", "✅ マイク: 使用できます",
          "✅ debug.log: 作成済み"},
         {trustHint}},
        {"no sound server",
         true,
         true,
         false,
         false,
         {"✅ Groq APIキー: 設定済み", "✅ キー入力: 送れます",
          "⚠️ マイク: サウンドサーバーに接続できません",
          "⚠️ debug.log: まだ作成されていません"},
         {micHint, logHint}},
        {"fresh installation",
         false,
         false,
         false,
         false,
         {"⚠️ Groq APIキー: 未設定", "⚠️ キー入力: 送れません",
          "⚠️ マイク: サウンドサーバーに接続できません",
          "⚠️ debug.log: まだ作成されていません"},
         {noKeyHint, trustHint, micHint, logHint}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dataHome);
        if (c.key) {
            giveKey();
        }
        if (c.log) {
            writeLog();
        }
        environment["DISPLAY"] =
            c.display ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
        environment["PULSE_SERVER"] = c.soundServer ? soundServerAddress() : "unix:/nonexistent";

        const ProcessResult result = diagnose();
        EXPECT_EQ(result.exitCode, 1);
        std::vector<std::string> expected = {"診断結果: 確認が必要です"};
        expected.insert(expected.end(), c.checks.begin(), c.checks.end());
        expected.insert(expected.end(), {"", "debug.log: " + logFile.string(), "", "次に確認すること:"});
        expected.insert(expected.end(), c.hints.begin(), c.hints.end());
        EXPECT_THAT(verdictLines(result.out), ElementsAreArray(expected)) << result.out;
    }
}

// There is no secrets file in this test, so the keyring is the one place the key can be found.
TEST_F(DiagnoseCommandTest, AKeyringItemCountsAsAKey) {
    keyring.storeBytes("groq-api-key", canaryKey, "text/plain");
    const ProcessResult result = diagnose();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_THAT(verdictLines(result.out), Contains("✅ Groq APIキー: 設定済み"));
}

TEST_F(DiagnoseCommandTest, TheLinuxFactsOfTheTestSession) {
    giveKey();
    const ProcessResult result = diagnose();
    // The test needs DISPLAY to be set, because a string cannot be made from a null pointer. The
    // session line has to repeat its value.
    const std::string display = std::getenv("DISPLAY");
    // The list fixes the number and the order of the ten facts. Patterns and prefixes stand where
    // the text depends on the machine, such as the name of the sound server.
    EXPECT_THAT(
        factLines(result.out),
        ElementsAre(
            "✅ 音声認識サーバー: https://api.groq.com/openai/v1/audio/transcriptions (モデル: "
            "whisper-large-v3、"
            "Groq APIキー)",
            "✅ アップロード形式: m4a (AAC、audio.m4a)", "✅ セッション: X11 (DISPLAY=" + display + ")",
            "✅ 貼り付け: XTestでCtrl+Vを送ります",
            ::testing::MatchesRegex("✅ サウンドサーバー: .*、既定の入力: sorvane_test_mic"),
            "⚠️ トレイ: 表示先がありません (GNOMEではAppIndicator拡張が必要です)",
            ::testing::StartsWith("✅ Fnキー"), "✅ 残した録音: ありません",
            ::testing::StartsWith("✅ 履歴: 0件"),
            "⚠️ ホットキー: Sorvaneが起動していないため、登録されていません"))
        << result.out;
    // The tray and the hotkey lines carry warning signs in this very output, and the status is 0
    // all the same.
    EXPECT_EQ(result.exitCode, 0) << "the facts take no part in the verdict";
}

TEST_F(DiagnoseCommandTest, TheKeptRecordingsAreListedNewestFirstWithTheHistory) {
    giveKey();
    // The data folder is the parent of the secrets file, so the recordings and the history lie
    // where the program looks for them.
    const std::filesystem::path data = secretsFile().parent_path();
    // One kept by the history, one still in the folder of earlier versions.
    HistoryStore store(data / "history");
    writeFile(data / "Sorvane-newer.m4a", "b");
    HistoryEntry entry;
    // Milliseconds since the epoch, taken from the current time, so that this recording is newer
    // than the one dated an hour back below.
    entry.timeMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    entry.outcome = HistoryOutcome::failed;
    store.append(entry, data / "Sorvane-newer.m4a");
    // The second entry has no recording. It counts towards the history, which shows 2 entries, but
    // not towards the kept recordings, whose 2 are this history's one and the one in the other
    // folder.
    entry.outcome = HistoryOutcome::pasted;
    store.append(entry);
    writeFile(data / "recordings" / "Sorvane-older.m4a", std::string(3000, 'a'));
    // Without the older date both files would be written within the same moment and the order of
    // the list would show nothing.
    std::filesystem::last_write_time(data / "recordings" / "Sorvane-older.m4a",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const ProcessResult result = diagnose();
    std::filesystem::remove_all(data / "recordings");
    std::filesystem::remove_all(data / "history");
    const std::vector<std::string> facts = factLines(result.out);
    const auto heading = std::find_if(
        facts.begin(), facts.end(), [](const std::string& line) { return line.starts_with("✅ 残した録音"); });
    // Has to stop the test, since the iterator is dereferenced in the next statement.
    ASSERT_NE(heading, facts.end()) << result.out;
    EXPECT_EQ(*heading,
              "✅ 残した録音: 2件 (文字が届かなかった録音。新しい順: " + (data / "history").string() + ")");
    // Four lines are read from here: the heading, the two recordings and the history line after
    // them.
    ASSERT_GE(facts.end() - heading, 4) << result.out;
    // A file of 1 byte is shown as 1 KB and not as 0 KB, and one of 3000 bytes as 3 KB.
    EXPECT_THAT(heading[1], ::testing::MatchesRegex(" *[0-9-]+ [0-9:]+  Sorvane-newer\\.m4a \\(1 KB\\)"));
    EXPECT_THAT(heading[2], ::testing::MatchesRegex(" *[0-9-]+ [0-9:]+  Sorvane-older\\.m4a \\(3 KB\\)"));
    EXPECT_EQ(heading[3], "✅ 履歴: 2件 (最大100件: " + (data / "history").string() + ")");
    EXPECT_EQ(result.exitCode, 0) << "kept recordings need no attention";
}

// A secrets file that others can read heads the facts with the command that mends it; the key
// still counts, so the verdict stays ready.
TEST_F(DiagnoseCommandTest, ASecretsFileOthersCanReadIsShown) {
    giveKey();
    // The first mode lets the group and all others read, the second the group alone. Either is
    // enough for the warning.
    for (const unsigned mode : {0644u, 0640u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(secretsFile().c_str(), mode), 0);
        const ProcessResult result = diagnose();
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        const std::vector<std::string> facts = factLines(result.out);
        ASSERT_FALSE(facts.empty()) << result.out;
        // Four octal digits and the terminating null need 5 of the 8 characters: 0644 is printed
        // as "0644", with its leading zero.
        char modeText[8];
        std::snprintf(modeText, sizeof modeText, "%04o", mode);
        // The warning must be the very first fact. The path stands in single quotes so that the
        // command can be pasted into a shell even when the path holds spaces.
        EXPECT_EQ(facts.front(), "⚠️ secrets.env は他のユーザーも読み取れます (モード " +
                                     std::string(modeText) + ")。chmod 600 '" + secretsFile().string() +
                                     "' を実行してください");
        EXPECT_THAT(verdictLines(result.out), Contains("✅ Groq APIキー: 設定済み"));
    }
    // With the mode put right the warning is gone, which ties it to the mode and not to the file's
    // existence.
    ASSERT_EQ(::chmod(secretsFile().c_str(), 0600), 0);
    const ProcessResult result = diagnose();
    EXPECT_EQ(result.out.find("secrets.env は"), std::string::npos) << result.out;
}

// The speech servers of the settings, with the key each takes. A server that takes no key needs
// none stored for the verdict; a key stored for Groq does not count for another server.
TEST_F(DiagnoseCommandTest, TheSpeechServersAndTheirKeys) {
    const std::filesystem::path settingsFile = home.path() / "config" / "Sorvane" / "settings.ini";
    writeFile(settingsFile, "transcription-url=http://127.0.0.1:8080/inference\n"
                            "transcription-key=none\n"
                            "fallback-transcription-url=https://api.groq.com/openai/v1/audio/transcriptions\n"
                            "fallback-transcription-model=whisper-large-v3-turbo\n"
                            "upload-format=opus\n");
    ProcessResult result = diagnose();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    std::vector<std::string> facts = factLines(result.out);
    ASSERT_GE(facts.size(), 3u) << result.out;
    EXPECT_EQ(facts[2], "✅ アップロード形式: opus (Opus、audio.ogg)");
    EXPECT_EQ(facts[0],
              "✅ 音声認識サーバー: http://127.0.0.1:8080/inference (モデル: whisper-large-v3、キーなし)");
    EXPECT_EQ(facts[1],
              "⚠️ 予備の音声認識サーバー: https://api.groq.com/openai/v1/audio/transcriptions "
              "(モデル: "
              "whisper-large-v3-turbo、Groq APIキーが未設定です)");

    giveKey();
    writeFile(settingsFile, "transcription-url=https://stt.example.org/v1/audio/transcriptions\n"
                            "transcription-model=Systran/faster-whisper-large-v3\n"
                            "upload-format=mp3\n");
    result = diagnose();
    EXPECT_EQ(result.exitCode, 1) << "the Groq key is not this server's";
    EXPECT_THAT(factLines(result.out),
                Contains("⚠️ アップロード形式: upload-format=mp3 は使えません "
                         "(m4a、flac、opus のいずれか)。m4a "
                         "で録音します"));
    EXPECT_THAT(verdictLines(result.out), Contains("⚠️ Groq APIキー: 未設定"));
    facts = factLines(result.out);
    ASSERT_FALSE(facts.empty());
    EXPECT_EQ(facts[0],
              "⚠️ 音声認識サーバー: https://stt.example.org/v1/audio/transcriptions (モデル: "
              "Systran/faster-whisper-large-v3、https://stt.example.org "
              "用のAPIキーが未設定です (ほかのサーバーのキーは送りません))");

    keyring.storeBytes("groq-api-key@https://stt.example.org", "sk-CANARY-stt", "text/plain");
    result = diagnose();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_THAT(factLines(result.out),
                Contains(::testing::HasSubstr("https://stt.example.org 用に保存したAPIキー")));

    writeFile(settingsFile, "transcription-url=http://192.168.1.20:8080/inference\n");
    result = diagnose();
    facts = factLines(result.out);
    ASSERT_FALSE(facts.empty());
    EXPECT_THAT(facts[0], ::testing::StartsWith(
                              "⚠️ 音声認識サーバーの設定を使えません: invalid URL in "
                              "transcription-url: http:// is only allowed for this machine"));
}

// A secret written into a configured URL is never printed: the server line says the setting
// cannot be used and shows the URL without its query, fragment or user information.
TEST_F(DiagnoseCommandTest, ASecretInAConfiguredURLIsNeverPrinted) {
    giveKey();
    const std::filesystem::path settingsFile = home.path() / "config" / "Sorvane" / "settings.ini";
    const std::pair<std::string, std::string> cases[] = {
        {"transcription-url=https://stt.example.org/v1/audio/transcriptions?api_key=URLSECRET",
         "invalid URL in transcription-url: the URL has no query or fragment "
         "(\"https://stt.example.org/v1/audio/transcriptions?…\")"},
        {"transcription-url=https://stt.example.org/v1#URLSECRET",
         "invalid URL in transcription-url: the URL has no query or fragment "
         "(\"https://stt.example.org/v1#…\")"},
        {"transcription-url=ftp://user:URLSECRET@stt.example.org/v1?URLSECRET",
         "invalid URL in transcription-url: it must begin with https:// (\"ftp://…@stt.example.org/v1?…\")"},
        {"fallback-transcription-url=https://user:URLSECRET@stt.example.org/v1",
         "invalid URL in fallback-transcription-url: user names and passwords in the URL are not supported"},
        {"groq-api-base-url=http://api.groq.com/?key=URLSECRET",
         "invalid Groq API base URL (SORVANE_GROQ_BASE_URL or groq-api-base-url): a base URL has no query or "
         "fragment (\"http://api.groq.com/?…\")"},
    };
    for (const auto& [setting, problem] : cases) {
        SCOPED_TRACE(setting);
        writeFile(settingsFile, setting + "\n");
        const ProcessResult result = diagnose();
        EXPECT_EQ(result.out.find("URLSECRET"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("URLSECRET"), std::string::npos) << result.err;
        EXPECT_THAT(factLines(result.out),
                    Contains("⚠️ 音声認識サーバーの設定を使えません: " + problem))
            << result.out;
        if (std::filesystem::exists(logFile)) {
            EXPECT_EQ(sorvane::testing::readFile(logFile).find("URLSECRET"), std::string::npos);
        }
    }
}

TEST_F(DiagnoseCommandTest, TheRunningInstanceTellsWhichKeysItGrabbed) {
    giveKey();
    // The test itself plays the running Sorvane. It has to use the folder Sorvane below the
    // runtime folder, since the program looks for a running instance through the XDG_RUNTIME_DIR
    // it is given.
    UnixSocketSingleInstance instance(runtime / "Sorvane");
    ASSERT_TRUE(instance.acquire([](const std::string&) {}));
    instance.setHotkeyReportHandler([](const UnixSocketSingleInstance::HotkeyReportReply& reply) {
        // Each entry holds the key's name, an X error code and a detail. Code 0 means grabbed, and
        // 10 is BadAccess, which X gives when another client has already grabbed the key. An empty
        // detail, as for Fn, leaves the parentheses out.
        reply({{"Ctrl+Shift+Space", 0, "keycode 65"}, {"F19", 10, "keycode 197"}, {"Fn", 0, ""}},
              std::nullopt);
    });
    const ProcessResult result = diagnose();
    const std::vector<std::string> facts = factLines(result.out);
    // With an instance answering, the heading stands on a line of its own without a sign, and the
    // keys follow it to the end of the output. Without one it is a single warning line, as in the
    // test of the session's facts.
    const auto heading = std::find(facts.begin(), facts.end(), "ホットキー:");
    ASSERT_NE(heading, facts.end()) << result.out;
    EXPECT_THAT(
        std::vector<std::string>(heading + 1, facts.end()),
        ElementsAre("  ✅ Ctrl+Shift+Space (keycode 65)",
                    "  ⚠️ F19: ほかのプログラムが使用中です (BadAccess): keycode 197",
                    "  ✅ Fn"));
}

// The instance's own word on its paste keys decides the input check: a desktop that refused them
// is not ready, whatever this process could have asked for.
TEST_F(DiagnoseCommandTest, TheRunningInstancesKeyAccessDecidesTheInputCheck) {
    giveKey();
    UnixSocketSingleInstance instance(runtime / "Sorvane");
    ASSERT_TRUE(instance.acquire([](const std::string&) {}));
    std::optional<ToggleProtocol::KeyAccessReport> access;
    instance.setHotkeyReportHandler([&access](const UnixSocketSingleInstance::HotkeyReportReply& reply) {
        reply({{"Ctrl+Shift+Space", 0, "keycode 65"}}, access);
    });
    const ProcessResult trusted = diagnose();
    EXPECT_EQ(trusted.exitCode, 0) << trusted.out;

    const std::pair<ToggleProtocol::KeyAccessReport, const char*> cases[] = {
        {{"pending", "waiting for the desktop's answer"},
         "⚠️ 起動中のSorvane: "
         "キー送信の許可をデスクトップに求めています。許可ダイアログで許可してください "
         "(waiting for the desktop's answer)"},
        {{"refused", "the user declined keyboard control"},
         "⚠️ 起動中のSorvane: "
         "キー送信が許可されませんでした。テキストはクリップボードに残ります。Sorvaneを再起動"
         "すると、もう一度許可を求めます (the user declined keyboard control)"},
        {{"unavailable", "the desktop closed the remote desktop session"},
         "⚠️ 起動中のSorvane: 貼り付けのキーを送れません (the desktop closed the remote "
         "desktop "
         "session)"},
    };
    for (const auto& [report, line] : cases) {
        SCOPED_TRACE(report.state);
        access = report;
        const ProcessResult result = diagnose();
        EXPECT_EQ(result.exitCode, 1) << result.out;
        EXPECT_THAT(factLines(result.out), Contains(line)) << result.out;
        EXPECT_THAT(verdictLines(result.out), Contains(::testing::StartsWith("⚠️"))) << result.out;
    }
    access = ToggleProtocol::KeyAccessReport{"ready", ""};
    const ProcessResult ready = diagnose();
    EXPECT_EQ(ready.exitCode, 0) << ready.out;
    EXPECT_THAT(factLines(ready.out), Contains("✅ 起動中のSorvane: 貼り付けのキーを送れます"));
}

// The test acts as the tray: a tray of this kind is found by asking who owns a selection named
// after the screen. No icon has to be docked for that.
TEST_F(DiagnoseCommandTest, AnXEmbedTrayIsFound) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // A selection is owned by a window, so one is needed even though it is never shown. It is one
    // pixel in size and takes input only, for which X demands a border width and depth of 0.
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // The digit at the end is the screen number, and 0 fits the first screen taken from the setup
    // above.
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    // The length leaves out the terminating null: the array has 20 bytes, the name 19. The 0
    // before it asks the server to create the atom when no client has used the name yet. The reply
    // is allocated with malloc, hence the free below.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(c, owner, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // xcb collects requests in a buffer. Without the flush the program could ask for the owner
    // before the server has heard of it.
    xcb_flush(c);

    giveKey();
    const ProcessResult result = diagnose();
    EXPECT_THAT(factLines(result.out), Contains("✅ トレイ: XEmbedトレイ")) << result.out;
    // Comes after the run, because closing the connection destroys the window and with it the
    // ownership of the selection.
    xcb_disconnect(c);
}

TEST_F(DiagnoseCommandTest, HelpAndUsage) {
    ProcessResult result = diagnose({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.out, ::testing::StartsWith("Usage: sorvane diagnose\n"));
    // An argument that is not an option is refused too, with the usage status and an empty
    // standard output, so no report is made from a mistyped command.
    result = diagnose({"extra"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, ::testing::HasSubstr("takes no arguments"));
    EXPECT_EQ(result.out, "");
}

} // namespace
} // namespace sorvane
