/*
 * Removes segments that are not speech from a transcription answer and rebuilds its text from the
 * rest. A first pass judges each segment by its own numbers and collects the stock phrases still
 * undecided; one call then asks about the audio of all of these, and a last pass splits the
 * segments into dropped and kept. The overload taking a per-range callback wraps it and hands over
 * to the batch one.
 */
#include "core/pipeline/TranscriptionSegments.h"

#include "core/audio/EmptyUtteranceGuard.h"

#include <algorithm>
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

/// The rules that need nothing but the segment itself.
std::optional<SegmentDropReason> reasonInTheAnswer(const TranscriptionSegment& segment) {
    // Both numbers must be present and strictly past their limits, so a segment at exactly 0.6 is
    // not dropped by this rule.
    if (segment.noSpeechProb && segment.avgLogprob && *segment.noSpeechProb > noSpeechProbabilityAbove &&
        *segment.avgLogprob < averageLogProbabilityBelow) {
        return SegmentDropReason::noSpeech;
    }
    if (segment.compressionRatio && *segment.compressionRatio > compressionRatioAbove) {
        return SegmentDropReason::repetitionLoop;
    }
    return std::nullopt;
}

/// Whether the audio decides: a stock phrase over a time range.
bool asksAboutTheAudio(const TranscriptionSegment& segment) {
    // NaN, infinite, empty or reversed ranges never reach the callback; such a segment is kept.
    return segment.start && segment.end && std::isfinite(*segment.start) && std::isfinite(*segment.end) &&
           *segment.start < *segment.end && EmptyUtteranceGuard::isCommonSilenceHallucination(segment.text);
}

} // namespace

Result filter(const TranscriptionAnswer& answer,
              const std::function<std::vector<bool>(const std::vector<TimeRange>&)>& areSilent) {
    Result result;
    if (!answer.segments) {
        result.text = answer.text;
        return result;
    }
    const std::vector<TranscriptionSegment>& segments = *answer.segments;
    // With 4100 segments, 4000 are checked and 100 are counted as unchecked.
    const std::size_t checked = std::min(segments.size(), maximumCheckedSegments);
    result.uncheckedSegments = segments.size() - checked;

    std::vector<std::optional<SegmentDropReason>> reasons(checked);
    std::vector<std::size_t> askedIndices;
    std::vector<TimeRange> askedRanges;
    for (std::size_t i = 0; i < checked; ++i) {
        reasons[i] = reasonInTheAnswer(segments[i]);
        if (!reasons[i] && asksAboutTheAudio(segments[i])) {
            askedIndices.push_back(i);
            askedRanges.push_back(TimeRange{*segments[i].start, *segments[i].end});
        }
    }
    if (!askedRanges.empty() && areSilent) {
        const std::vector<bool> silent = areSilent(askedRanges);
        // askedIndices and askedRanges grow together, so answer k belongs to segment
        // askedIndices[k]. The second bound leaves segments without an answer undecided, and so
        // kept.
        for (std::size_t k = 0; k < askedIndices.size() && k < silent.size(); ++k) {
            if (silent[k]) {
                reasons[askedIndices[k]] = SegmentDropReason::silentStockPhrase;
            }
        }
    }

    std::string kept;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i < checked && reasons[i]) {
            result.dropped.push_back(DroppedSegment{i, *reasons[i], segments[i].text});
        } else {
            kept += segments[i].text;
        }
    }
    // The segments' joined texts need not equal the answer's own text, so that one is used
    // whenever nothing was dropped.
    result.text = result.dropped.empty() ? answer.text : std::move(kept);
    return result;
}

Result filter(const TranscriptionAnswer& answer, const std::function<bool(double, double)>& isSilent) {
    if (!isSilent) {
        // The explicitly typed empty function selects the batch overload, which then skips the
        // audio question; wrapping the empty isSilent would throw once called.
        return filter(answer, std::function<std::vector<bool>(const std::vector<TimeRange>&)>());
    }
    return filter(answer, [&isSilent](const std::vector<TimeRange>& ranges) {
        std::vector<bool> silent;
        silent.reserve(ranges.size());
        for (const TimeRange& range : ranges) {
            silent.push_back(isSilent(range.start, range.end));
        }
        return silent;
    });
}

} // namespace SegmentFilter

} // namespace sorvane
