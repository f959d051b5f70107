#include "core/audio/EmptyUtteranceGuard.h"

#include "core/util/Text.h"

#include <array>
#include <string>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unordered_set>

namespace sorvane {

namespace {

// Stock phrases the recogniser writes for near-silent audio (sign-offs and thank-yous of video
// subtitles). They hold no spaces and no punctuation: they are already in normalised form.
constexpr std::array<std::string_view, 22> commonSilenceHallucinationTexts = {
    "ありがとうございました",
    "ありがとうございます",
    "ご視聴ありがとうございました",
    "ご視聴ありがとうございます",
    "ご清聴ありがとうございました",
    "ご清聴ありがとうございます",
    "ご覧いただきありがとうございました",
    "最後までご覧いただきありがとうございました",
    "最後までご視聴ありがとうございました",
    "本日もありがとうございました",
    "お疲れ様でした",
    "お疲れ様です",
    "失礼しました",
    "失礼いたします",
    "以上です",
    "以上になります",
    "それでは失礼します",
    "字幕は自動生成されています",
    "チャンネル登録よろしくお願いします",
    "チャンネル登録よろしくお願いいたします",
    "次回もよろしくお願いします",
    "よろしくお願いいたします",
};

// Characters deleted by normalize(), in this order.
constexpr std::array<std::string_view, 9> removedCharacters = {
    " ", "\u3000", "\u3002", "\u3001", ".", "!", "\uFF01", "?", "\uFF1F",
};

/// NFC form of a UTF-8 text, so that canonically equivalent spellings (a kana with a combining
/// voiced mark against its precomposed form) compare equal. Invalid UTF-8 is decoded with U+FFFD
/// and so never equals a member.
std::string canonicalForm(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) {
        return std::string(utf8);
    }
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    const icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) {
        return std::string(utf8);
    }
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

const std::unordered_set<std::string>& commonSilenceHallucinations() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> s;
        for (std::string_view member : commonSilenceHallucinationTexts) {
            s.insert(canonicalForm(member));
        }
        return s;
    }();
    return set;
}

std::string normalize(std::string_view text) {
    std::string result = text::trimWhitespaceAndNewlines(text);
    for (std::string_view removed : removedCharacters) {
        std::string kept;
        kept.reserve(result.size());
        std::size_t pos = 0;
        while (pos < result.size()) {
            const std::size_t hit = result.find(removed, pos);
            if (hit == std::string::npos) {
                kept.append(result, pos, std::string::npos);
                break;
            }
            kept.append(result, pos, hit - pos);
            pos = hit + removed.size();
        }
        result = std::move(kept);
    }
    return result;
}

} // namespace

bool EmptyUtteranceGuard::shouldSkipTranscription(const AudioActivitySummary& activity) const {
    if (activity.durationSeconds < minimumUsefulDurationSeconds) {
        return true;
    }
    return activity.rmsDBFS < silenceRMSDBFS && activity.peakDBFS < silencePeakDBFS;
}

bool EmptyUtteranceGuard::shouldSuppressTranscript(std::string_view text,
                                                   const AudioActivitySummary& activity) const {
    if (!(activity.rmsDBFS < quietHallucinationRMSDBFS)) {
        return false;
    }
    return isCommonSilenceHallucination(text);
}

bool EmptyUtteranceGuard::isCommonSilenceHallucination(std::string_view text) {
    const std::string normalized = normalize(text);
    if (normalized.empty()) {
        return false;
    }
    return commonSilenceHallucinations().contains(canonicalForm(normalized));
}

bool EmptyUtteranceGuard::isSilent(const AudioActivitySummary& levels) {
    return levels.rmsDBFS < silenceRMSDBFS && levels.peakDBFS < silencePeakDBFS;
}

} // namespace sorvane
