/*
 * Turns a snapshot of facts into the title and body of a diagnostics dialog. kind() gives the
 * verdict, and both title() and nextActionLines() build on it, so heading and advice agree.
 * message() puts the status lines first, then the log path, then the advice. Nothing is cached: a
 * changed snapshot shows in the next call.
 */
#include "core/diagnostics/DiagnosticStatus.h"

namespace sorvane {

DiagnosticStatusKind DiagnosticStatus::kind() const {
    const bool ready = snapshot.hasGroqAPIKey && snapshot.isAccessibilityTrusted &&
                       snapshot.microphonePermission == DiagnosticMicrophonePermission::authorized;
    return ready ? DiagnosticStatusKind::ready : DiagnosticStatusKind::needsAttention;
}

std::string DiagnosticStatus::title() const {
    return kind() == DiagnosticStatusKind::ready ? "診断結果: 使用できます" : "診断結果: 確認が必要です";
}

namespace {

std::string microphoneLine(DiagnosticMicrophonePermission permission) {
    switch (permission) {
    case DiagnosticMicrophonePermission::authorized:
        return "✅ マイク: 使用できます";
    case DiagnosticMicrophonePermission::notDetermined:
        return "⚠️ マイク: 未確認";
    case DiagnosticMicrophonePermission::denied:
    case DiagnosticMicrophonePermission::restricted:
        return "⚠️ マイク: 使える入力がありません";
    case DiagnosticMicrophonePermission::unknown:
        return "⚠️ マイク: サウンドサーバーに接続できません";
    }
    // Only a value outside the enumerators gets here; it reads the same as `unknown`.
    return "⚠️ マイク: サウンドサーバーに接続できません";
}

} // namespace

std::vector<std::string> DiagnosticStatus::nextActionLines() const {
    // The ready advice stands alone, so a missing log is then mentioned only in the status line of
    // message(), not as an action.
    if (kind() == DiagnosticStatusKind::ready) {
        return {
            "録音できる状態です。うまく貼り付かない場合は、ログをファイルマネージャで表示して直近の状態を確認"
            "してください。"};
    }
    // The heading is followed by at least one action, since a verdict other than ready means the
    // key, the input permission or the microphone falls short.
    std::vector<std::string> lines = {"次に確認すること:"};
    if (!snapshot.hasGroqAPIKey) {
        lines.emplace_back("- メニューの「Groq APIキーを設定…」からキーを保存してください。");
    }
    if (!snapshot.isAccessibilityTrusted) {
        lines.emplace_back(
            "- キー入力を送れません。トレイメニューの「キー入力の許可について」を見てください。");
    }
    // Only `authorized` adds no line. The cases mirror those of microphoneLine, so a new
    // permission value needs a text in both.
    switch (snapshot.microphonePermission) {
    case DiagnosticMicrophonePermission::authorized:
        break;
    case DiagnosticMicrophonePermission::notDetermined:
        lines.emplace_back("- マイクはまだ確認されていません。Sorvaneを起動し直してください。");
        break;
    case DiagnosticMicrophonePermission::denied:
    case DiagnosticMicrophonePermission::restricted:
        lines.emplace_back("- サウンド設定でマイク（入力）をつなぎ、既定の入力にしてください。");
        break;
    case DiagnosticMicrophonePermission::unknown:
        lines.emplace_back("- サウンドサーバー（PulseAudio または "
                           "PipeWire）に接続できませんでした。サウンド設定を確認してください。");
        break;
    }
    if (!snapshot.debugLogExists) {
        lines.emplace_back("- まだログがありません。一度Sorvaneを起動して録音してみてください。");
    }
    return lines;
}

// Seven fixed lines come first, two of them empty to set off the log path. A ready snapshot adds
// one line of advice, making eight lines joined by seven line feeds.
std::string DiagnosticStatus::message() const {
    std::vector<std::string> lines = {
        snapshot.hasGroqAPIKey ? "✅ Groq APIキー: 設定済み" : "⚠️ Groq APIキー: 未設定",
        snapshot.isAccessibilityTrusted ? "✅ キー入力: 送れます" : "⚠️ キー入力: 送れません",
        microphoneLine(snapshot.microphonePermission),
        snapshot.debugLogExists ? "✅ debug.log: 作成済み"
                                : "⚠️ debug.log: まだ作成されていません",
        "",
        "debug.log: " + snapshot.debugLogPath,
        "",
    };
    // The returned vector is a temporary that lives until the loop ends, so its strings can be
    // moved out.
    for (std::string& line : nextActionLines()) {
        lines.push_back(std::move(line));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, which turns the empty entries into
        // blank lines.
        if (i > 0) {
            text += '\n';
        }
        text += lines[i];
    }
    return text;
}

} // namespace sorvane
