/*
 * Turns a snapshot of facts into the verdict and texts of the diagnostics dialog. kind() decides,
 * and both title() and nextActionLines() follow it, so the heading and the advice cannot disagree.
 * message() puts the check lines and the log path first, then appends that advice. Nothing is
 * cached: each call reads the public snapshot again, so a changed snapshot shows in the next call.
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
        return "✅ マイク: 許可済み";
    case DiagnosticMicrophonePermission::notDetermined:
        return "⚠️ マイク: 未確認";
    case DiagnosticMicrophonePermission::denied:
    case DiagnosticMicrophonePermission::restricted:
        return "⚠️ マイク: 拒否または制限中";
    case DiagnosticMicrophonePermission::unknown:
        return "⚠️ マイク: 状態不明";
    }
    // Reached only by a value outside the enumerators, which then reads as unknown.
    return "⚠️ マイク: 状態不明";
}

} // namespace

// When ready, a single hint is returned and a missing log is not mentioned here, though message()
// still shows it in its check line. Otherwise the heading is followed by at least one action,
// because whatever makes kind() say needsAttention adds a line below: no key, no accessibility or
// a microphone state other than authorized.
std::vector<std::string> DiagnosticStatus::nextActionLines() const {
    if (kind() == DiagnosticStatusKind::ready) {
        return {
            "録音できる状態です。うまく貼り付かない場合は、ログをファイルマネージャで表示して直近の状態を確認"
            "してください。"};
    }
    std::vector<std::string> lines = {"次に確認すること:"};
    if (!snapshot.hasGroqAPIKey) {
        lines.emplace_back("- メニューの「Groq APIキーを設定…」からキーを保存してください。");
    }
    if (!snapshot.isAccessibilityTrusted) {
        lines.emplace_back("- 「アクセシビリティ設定を開く」からこのアプリを許可してください。");
    }
    switch (snapshot.microphonePermission) {
    case DiagnosticMicrophonePermission::authorized:
        break;
    case DiagnosticMicrophonePermission::notDetermined:
        lines.emplace_back("- マイクは未確認です。アプリ起動時の確認で許可してください。");
        break;
    case DiagnosticMicrophonePermission::denied:
    case DiagnosticMicrophonePermission::restricted:
        lines.emplace_back("- サウンド設定でマイク権限を許可してください。");
        break;
    case DiagnosticMicrophonePermission::unknown:
        lines.emplace_back("- マイク権限の状態を確認できませんでした。サウンド設定を確認してください。");
        break;
    }
    if (!snapshot.debugLogExists) {
        lines.emplace_back("- まだログがないため、一度アプリを起動してFn操作を試してください。");
    }
    return lines;
}

std::string DiagnosticStatus::message() const {
    // The empty entries become blank lines around the log path once the lines are joined.
    std::vector<std::string> lines = {
        snapshot.hasGroqAPIKey ? "✅ Groq APIキー: 設定済み" : "⚠️ Groq APIキー: 未設定",
        snapshot.isAccessibilityTrusted ? "✅ アクセシビリティ: 許可済み"
                                        : "⚠️ アクセシビリティ: 未許可",
        microphoneLine(snapshot.microphonePermission),
        snapshot.debugLogExists ? "✅ debug.log: 作成済み"
                                : "⚠️ debug.log: まだ作成されていません",
        "",
        "debug.log: " + snapshot.debugLogPath,
        "",
    };
    // The returned vector lives until the loop ends, so its strings can be moved out.
    for (std::string& line : nextActionLines()) {
        lines.push_back(std::move(line));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The line feed goes before each line but the first, which leaves none at the end.
        if (i > 0) {
            text += '\n';
        }
        text += lines[i];
    }
    return text;
}

} // namespace sorvane
