/*
 * Rebuilds the text of a transcription answer from the segments that pass a set of drop rules.
 * filter hands each segment to reasonToDrop, which returns the first rule that matches or nullopt,
 * and sorts the segment into the kept text or the dropped list. Nothing outlives a call, and the
 * caller supplies the silence check as a callback.
 */
#include "core/pipeline/TranscriptionSegments.h"

#include "core/audio/EmptyUtteranceGuard.h"

#include <cmath>

namespace sorvane {

std::string_view rawValue(SegmentDropReason reason) {
    switch (reason) {
    case SegmentDropReason::noSpeech:
        return "no-speech";
    case SegmentDropReason::silentStockPhrase:
        return "silent-stock-phrase";
    case SegmentDropReason::repetitionLoop:
        return "repetition-loop";
    }
    return "unknown";
}

namespace SegmentFilter {

namespace {

std::optional<SegmentDropReason> reasonToDrop(const TranscriptionSegment& segment,
                                              const std::function<bool(double, double)>& isSilent) {
    // Both numbers must be present and both bounds are exclusive: 0.7 with -1.2 drops the segment
    // here, 0.7 with -1.0 does not.
    if (segment.noSpeechProb && segment.avgLogprob && *segment.noSpeechProb > noSpeechProbabilityAbove &&
        *segment.avgLogprob < averageLogProbabilityBelow) {
        return SegmentDropReason::noSpeech;
    }
    if (segment.compressionRatio && *segment.compressionRatio > compressionRatioAbove) {
        return SegmentDropReason::repetitionLoop;
    }
    // The order of the operands matters: the times are dereferenced only once known to exist, and
    // the callback, which may be empty, is asked last, for a listed phrase with a finite span
    // longer than zero.
    if (segment.start && segment.end && std::isfinite(*segment.start) && std::isfinite(*segment.end) &&
        *segment.start < *segment.end && EmptyUtteranceGuard::isCommonSilenceHallucination(segment.text) &&
        isSilent && isSilent(*segment.start, *segment.end)) {
        return SegmentDropReason::silentStockPhrase;
    }
    return std::nullopt;
}

} // namespace

Result filter(const TranscriptionAnswer& answer, const std::function<bool(double, double)>& isSilent) {
    Result result;
    if (!answer.segments) {
        result.text = answer.text;
        return result;
    }
    std::string kept;
    const std::vector<TranscriptionSegment>& segments = *answer.segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (const auto reason = reasonToDrop(segments[i], isSilent)) {
            result.dropped.push_back(DroppedSegment{i, *reason, segments[i].text});
        } else {
            kept += segments[i].text;
        }
    }
    // Without a drop the joined segments are discarded, since they may differ from the answer's
    // own text. When every segment is dropped the text is empty.
    result.text = result.dropped.empty() ? answer.text : std::move(kept);
    return result;
}

} // namespace SegmentFilter

} // namespace sorvane
