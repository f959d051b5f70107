/*
 * Turns the exception of a failed dictation into a Japanese message for the user, testing its
 * dynamic type first, then the error's kind and last its HTTP status; whatever matches no case
 * gets a general message ending in what().
 */
#include "app/FailureNotice.h"

#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"
#include "core/pipeline/TranscriptionRetry.h"

#include <cmath>

namespace sorvane::FailureNotice {

std::string text(const std::exception& error) {
    if (dynamic_cast<const HTTPTransportError*>(&error) != nullptr) {
        return "通信できませんでした";
    }
    if (const auto* voice = dynamic_cast<const VoiceInputError*>(&error)) {
        const std::optional<std::int64_t> status = voice->httpStatus();
        switch (voice->kind()) {
        case VoiceInputError::Kind::providerRateLimited:
            // At most a day: the conversion to a whole number of seconds is always in range.
            if (const std::optional<double> wait =
                    TranscriptionRetry::usableWait(voice->retryAfterSeconds())) {
                // Rounded up so that the user is not told to retry too early: a wait of 7.2
                // seconds is shown as 8.
                return "レート制限中です（" + std::to_string(static_cast<long long>(std::ceil(*wait))) +
                       "秒後に再試行できます）";
            }
            return "レート制限中です";
        case VoiceInputError::Kind::providerFailed:
            if (status && (*status == 401 || *status == 403)) {
                return "APIキーが無効です";
            }
            if (status && *status == 413) {
                return "録音が大きすぎて送れませんでした";
            }
            if (status && (*status == 0 || (*status >= 500 && *status <= 599))) {
                return "音声認識サーバーでエラーが起きました（HTTP " + std::to_string(*status) + "）";
            }
            // Any other status, such as 404, and a missing one leave the switch for the general
            // message below.
            break;
        case VoiceInputError::Kind::emptyTranscript:
        case VoiceInputError::Kind::emptyCleanedText:
            return "音声を聞き取れませんでした";
        }
    }
    return std::string("文字起こしに失敗しました: ") + error.what();
}

} // namespace sorvane::FailureNotice
