#pragma once

#include <exception>
#include <string>

/// The reasons a failed dictation gives the user in a notification, in Japanese.
namespace sorvane::FailureNotice {

inline constexpr const char* summary = "音声入力に失敗しました";
inline constexpr const char* missingKey = "APIキーが設定されていません";

/// The reason for `error`: "APIキーが無効です" (401, 403), "通信できませんでした" (no answer or a
/// time-out), "レート制限中です（N秒後に再試行できます）" (429; without the parenthesis when the
/// answer named no time, or one beyond a day), "音声認識サーバーでエラーが起きました（HTTP N）" (5xx),
/// "録音が大きすぎて送れませんでした" (413), "音声を聞き取れませんでした" (empty text), else
/// "文字起こしに失敗しました: " and the error's own description.
std::string text(const std::exception& error);

} // namespace sorvane::FailureNotice
