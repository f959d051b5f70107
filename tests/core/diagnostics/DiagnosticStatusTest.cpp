#include "core/diagnostics/DiagnosticStatus.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace sorvane;

namespace {

using Mic = DiagnosticMicrophonePermission;

// The path is fixed and repeated in head(), so the two must change together.
DiagnosticSnapshot snapshot(bool key, bool trusted, Mic mic, bool logExists) {
    return {key, trusted, mic, "/home/u/.local/share/Sorvane/debug.log", logExists};
}

// Splits at line feeds and keeps empty pieces. A text ending in a line feed yields a last empty
// string, and an empty text yields one empty string, so the result always has a last element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // On the last piece end is npos, and substr cuts the oversized count down to what is left.
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return result;
        }
        // May equal the text's length after a final line feed; find and substr both accept that
        // position.
        start = end + 1;
    }
}

const std::vector<std::string> head(const std::string& key, const std::string& access, const std::string& mic,
                                    const std::string& log) {
    return {key, access, mic, log, "", "debug.log: /home/u/.local/share/Sorvane/debug.log", ""};
}

} // namespace

TEST(DiagnosticStatusTest, ReadyWithoutALogFileStillReady) {
    const DiagnosticStatus status(snapshot(true, true, Mic::authorized, false));
    EXPECT_EQ(status.kind(), DiagnosticStatusKind::ready);
    EXPECT_EQ(status.title(), "診断結果: 使用できます");
    std::vector<std::string> expected =
        head("✅ Groq APIキー: 設定済み", "✅ キー入力: 送れます", "✅ マイク: 使用できます",
             "⚠️ debug.log: まだ作成されていません");
    expected.emplace_back("録音できる状態です。うまく貼り付かない場合は、ログをファイルマネージャで表示して直"
                          "近の状態を確認してください。");
    EXPECT_EQ(lines(status.message()), expected);
}

TEST(DiagnosticStatusTest, FreshInstallationListsEveryHintInOrder) {
    const DiagnosticStatus status(snapshot(false, false, Mic::notDetermined, false));
    EXPECT_EQ(status.kind(), DiagnosticStatusKind::needsAttention);
    EXPECT_EQ(status.title(), "診断結果: 確認が必要です");
    std::vector<std::string> expected =
        head("⚠️ Groq APIキー: 未設定", "⚠️ キー入力: 送れません",
             "⚠️ マイク: 未確認", "⚠️ debug.log: まだ作成されていません");
    expected.insert(expected.end(),
                    {
                        "次に確認すること:",
                        "- メニューの「Groq APIキーを設定…」からキーを保存してください。",
                        "- キー入力を送れません。トレイメニューの「キー入力の許可について」を見てください。",
                        "- マイクはまだ確認されていません。Sorvaneを起動し直してください。",
                        "- まだログがありません。一度Sorvaneを起動して録音してみてください。",
                    });
    EXPECT_EQ(lines(status.message()), expected);
    EXPECT_NE(status.message().back(), '\n');
}

TEST(DiagnosticStatusTest, MicrophoneLinesAndHints) {
    struct Case {
        Mic mic;
        std::string statusLine;
        std::string hint; // empty: none
    };
    const Case cases[] = {
        {Mic::authorized, "✅ マイク: 使用できます", ""},
        {Mic::notDetermined, "⚠️ マイク: 未確認",
         "- マイクはまだ確認されていません。Sorvaneを起動し直してください。"},
        {Mic::denied, "⚠️ マイク: 使える入力がありません",
         "- サウンド設定でマイク（入力）をつなぎ、既定の入力にしてください。"},
        {Mic::restricted, "⚠️ マイク: 使える入力がありません",
         "- サウンド設定でマイク（入力）をつなぎ、既定の入力にしてください。"},
        {Mic::unknown, "⚠️ マイク: サウンドサーバーに接続できません",
         "- サウンドサーバー（PulseAudio または "
         "PipeWire）に接続できませんでした。サウンド設定を確認してください。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine);
        // No key, so something always needs attention and the hint list is shown.
        const DiagnosticStatus status(snapshot(false, true, c.mic, true));
        const std::vector<std::string> got = lines(status.message());
        ASSERT_GE(got.size(), 9u);
        EXPECT_EQ(got[2], c.statusLine);
        EXPECT_EQ(got[3], "✅ debug.log: 作成済み");
        std::vector<std::string> expectedHints = {
            "次に確認すること:", "- メニューの「Groq APIキーを設定…」からキーを保存してください。"};
        if (!c.hint.empty()) {
            expectedHints.push_back(c.hint);
        }
        EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()), expectedHints);
    }
}

TEST(DiagnosticStatusTest, VerdictNeedsKeyTrustAndAuthorisedMicrophone) {
    for (bool key : {false, true}) {
        for (bool trusted : {false, true}) {
            for (Mic mic :
                 {Mic::authorized, Mic::notDetermined, Mic::denied, Mic::restricted, Mic::unknown}) {
                for (bool log : {false, true}) {
                    const DiagnosticStatus status(snapshot(key, trusted, mic, log));
                    const bool ready = key && trusted && mic == Mic::authorized;
                    EXPECT_EQ(status.kind(),
                              ready ? DiagnosticStatusKind::ready : DiagnosticStatusKind::needsAttention);
                    const std::vector<std::string> got = lines(status.message());
                    // Seven lines, two of them empty, before the next actions.
                    ASSERT_GT(got.size(), 7u);
                    EXPECT_EQ(got[4], "");
                    EXPECT_EQ(got[6], "");
                    EXPECT_EQ(got[7], ready ? got.back() : "次に確認すること:");
                    // The log hint comes only with something else to fix.
                    const bool logHint =
                        got.back() == "- まだログがありません。一度Sorvaneを起動して録音してみてください。";
                    EXPECT_EQ(logHint, !ready && !log);
                }
            }
        }
    }
}

TEST(DiagnosticStatusTest, MarksAreTheExactCharacters) {
    const std::string message = DiagnosticStatus(snapshot(true, false, Mic::authorized, true)).message();
    EXPECT_EQ(message.substr(0, 4), "\u2705 ");
    EXPECT_NE(message.find("\n\u26A0\uFE0F キー入力"), std::string::npos);
}

TEST(DiagnosticStatusTest, ComparedBySnapshot) {
    EXPECT_EQ(DiagnosticStatus(snapshot(true, true, Mic::denied, true)),
              DiagnosticStatus(snapshot(true, true, Mic::denied, true)));
    // Both states give the same title and message, so this inequality shows that the snapshots are
    // compared and not the text.
    EXPECT_NE(DiagnosticStatus(snapshot(true, true, Mic::denied, true)),
              DiagnosticStatus(snapshot(true, true, Mic::restricted, true)));
}
