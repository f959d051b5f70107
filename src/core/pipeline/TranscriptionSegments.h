#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// One segment of a verbose transcription answer. A number the answer left out is nullopt.
struct TranscriptionSegment {
    std::string text;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<double> noSpeechProb;
    std::optional<double> avgLogprob;
    std::optional<double> compressionRatio;
};

/// A transcription answer: its whole text, and its segments when it carried readable ones.
struct TranscriptionAnswer {
    std::string text;
    std::optional<std::vector<TranscriptionSegment>> segments;
};

enum class SegmentDropReason {
    noSpeech,          ///< the recogniser's own no-speech rule
    silentStockPhrase, ///< a known silence phrase where the recording is silent
    repetitionLoop,    ///< a text that compresses too well: the same words over and over
};

/// "no-speech", "silent-stock-phrase", "repetition-loop".
std::string_view rawValue(SegmentDropReason reason);

struct DroppedSegment {
    std::size_t index; ///< 0-based, in the answer's order
    SegmentDropReason reason;
    std::string text;
    friend bool operator==(const DroppedSegment&, const DroppedSegment&) = default;
};

/// Drops the segments of an answer that are not speech, one by one. A segment is dropped when
/// (a) noSpeechProb > 0.6 and avgLogprob < -1.0 (Whisper's own rule), (c) compressionRatio > 2.4,
/// or (b) its text is a known silence phrase (EmptyUtteranceGuard's list) and the recording's
/// audio between its start and end is silent. The audio is asked about only for (b).
namespace SegmentFilter {

inline constexpr double noSpeechProbabilityAbove = 0.6;
inline constexpr double averageLogProbabilityBelow = -1.0;
inline constexpr double compressionRatioAbove = 2.4;

struct Result {
    /// The answer's text unchanged when nothing was dropped, else the kept segments' texts joined.
    std::string text;
    std::vector<DroppedSegment> dropped;
};

/// `isSilent(start, end)`: whether the recording is silent between those times (seconds).
Result filter(const TranscriptionAnswer& answer,
              const std::function<bool(double start, double end)>& isSilent);

} // namespace SegmentFilter

} // namespace sorvane
