/*
 * Declares stateless rules for what happens when a recording stops, and the default for media
 * control.
 */
#pragma once

#include "core/audio/AudioActivitySummary.h"
#include "core/pipeline/VoiceProfile.h"

#include <string_view>

namespace sorvane {

/// How a stop is presented and handled, by its source tag and loudest level. Pure.
struct RecordingStopPresentation {
    static constexpr double quickHideMaximumRecordingLevel = 0.25;

    static bool shouldHideOverlayImmediately(double maxRecordingLevel);
    // The tag is looked at first; the level counts only when the tag does not settle the matter.
    static bool shouldHideOverlayImmediately(double maxRecordingLevel, std::string_view stopSource);
    static bool shouldCancelTranscription(std::string_view stopSource);
    static PasteMode pasteMode(std::string_view stopSource);
    // Can be true only for the quick-tap tags; with another tag even a short, quiet recording is
    // not skipped.
    static bool shouldSkipTranscription(const AudioActivitySummary& activity, std::string_view stopSource);
};

struct RecordingBehaviorSettings {
    static constexpr bool defaultMediaControlEnabled = false;
    static bool shouldPrepareMediaBeforeRecording(bool mediaControlEnabled) { return mediaControlEnabled; }
};

} // namespace sorvane
