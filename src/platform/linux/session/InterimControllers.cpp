/*
 * Leaves the system audio untouched: preparing logs that nothing was paused and returns no
 * snapshot, so the two restore calls have nothing to undo.
 */
#include "platform/linux/session/InterimControllers.h"

#include "app/DebugLog.h"

namespace sorvane {

std::optional<SystemAudioSnapshot> InactiveYouTubePauseController::prepareYouTubeBeforeRecording() {
    DebugLog::write("media pause not available in this build; nothing paused");
    return std::nullopt;
}

void InactiveYouTubePauseController::restoreSystemAudioIfNeeded(
    const std::optional<SystemAudioSnapshot>& /*snapshot*/) {}

void InactiveYouTubePauseController::restorePendingMuteOnLaunchIfNeeded() {}

} // namespace sorvane
