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
/// audio between its start and end is silent. The audio is asked about only for (b), once per
/// answer for all those segments together.
///
/// Only the first `maximumCheckedSegments` segments are looked at; those after them are kept as
/// they are (Result::uncheckedSegments says how many). No real answer comes near the limit (a
/// segment is a sentence or two, up to 30 s of speech); an answer that does holds the same few
/// words over and over, and the work stays in proportion to the limit, not to the answer.
namespace SegmentFilter {

inline constexpr double noSpeechProbabilityAbove = 0.6;
inline constexpr double averageLogProbabilityBelow = -1.0;
inline constexpr double compressionRatioAbove = 2.4;
inline constexpr std::size_t maximumCheckedSegments = 4000;

struct TimeRange {
    double start; ///< seconds
    double end;
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct Result {
    /// The answer's text unchanged when nothing was dropped, else the kept segments' texts joined.
    std::string text;
    std::vector<DroppedSegment> dropped;
    /// The segments after the first maximumCheckedSegments, kept without a look.
    std::size_t uncheckedSegments = 0;
};

/// `areSilent(ranges)`: for each range (in the answer's order), whether the recording is silent
/// there; an answer shorter than `ranges` counts as not silent for the rest. Called at most once,
/// and only when some segment needs it.
Result filter(const TranscriptionAnswer& answer,
              const std::function<std::vector<bool>(const std::vector<TimeRange>& ranges)>& areSilent);

/// The same with `isSilent(start, end)` asked range by range, in the answer's order.
Result filter(const TranscriptionAnswer& answer,
              const std::function<bool(double start, double end)>& isSilent);

} // namespace SegmentFilter

} // namespace sorvane
