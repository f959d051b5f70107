/*
 * Turns the tag of what stopped a recording, together with measured levels, into decisions on the
 * overlay, the transcription and the paste. Tags are compared exactly, case included. An unknown
 * tag takes the default path: the level decides about the overlay, the transcription is neither
 * cancelled nor skipped, and the paste is followed by Enter.
 */
#include "core/rules/RecordingStopPresentation.h"

namespace sorvane {

namespace {

// The two Fn-key taps form the quick dictation gesture.
bool isQuickTapSource(std::string_view stopSource) {
    return stopSource == "f19-hotkey" || stopSource == "direct-fn-eventtap";
}

} // namespace

bool RecordingStopPresentation::shouldHideOverlayImmediately(double maxRecordingLevel) {
    // The bound is exclusive: a peak of 0.24 hides the overlay, 0.25 does not.
    return maxRecordingLevel < quickHideMaximumRecordingLevel;
}

bool RecordingStopPresentation::shouldHideOverlayImmediately(double maxRecordingLevel,
                                                             std::string_view stopSource) {
    if (stopSource == "f19-hotkey" || stopSource == "direct-fn-eventtap" ||
        stopSource == "conversation-mode-cancel") {
        return true;
    }
    return shouldHideOverlayImmediately(maxRecordingLevel);
}

bool RecordingStopPresentation::shouldCancelTranscription(std::string_view stopSource) {
    return stopSource == "conversation-mode-cancel";
}

PasteMode RecordingStopPresentation::pasteMode(std::string_view stopSource) {
    return isQuickTapSource(stopSource) ? PasteMode::pasteOnly : PasteMode::pasteThenEnter;
}

bool RecordingStopPresentation::shouldSkipTranscription(const AudioActivitySummary& activity,
                                                        std::string_view stopSource) {
    if (!isQuickTapSource(stopSource)) {
        return false;
    }
    // Both limits must be undercut: 0.8 s at -50 dBFS is skipped, while 0.8 s at -30 dBFS or 1.0 s
    // at -50 dBFS is not.
    return activity.durationSeconds < 1.0 && activity.rmsDBFS < -42.0;
}

} // namespace sorvane
