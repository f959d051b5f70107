#pragma once

#include "core/audio/AudioActivitySummary.h"

#include <string>
#include <string_view>

namespace sorvane {

class EmptyUtteranceGuard {
public:
    static constexpr double minimumUsefulDurationSeconds = 0.35;
    static constexpr double silenceRMSDBFS = -50.0;
    static constexpr double silencePeakDBFS = -38.0;
    static constexpr double quietHallucinationRMSDBFS = -30.0;

    /// True when the recording is too short or too quiet to send.
    bool shouldSkipTranscription(const AudioActivitySummary& activity) const;
    /// True when `text` is a stock phrase that the recogniser produces for near-silence and the
    /// recording was quiet.
    bool shouldSuppressTranscript(std::string_view text, const AudioActivitySummary& activity) const;
    /// True when `text`, without blanks and sentence punctuation, is one of those stock phrases,
    /// whatever the audio.
    static bool isCommonSilenceHallucination(std::string_view text);
    /// True when levels measured by the analyzer are those of silence (the same line as
    /// shouldSkipTranscription's, without the duration).
    static bool isSilent(const AudioActivitySummary& levels);
};

} // namespace sorvane
