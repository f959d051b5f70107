#include "platform/linux/session/InterimControllers.h"

#include "app/DebugLog.h"
#include "core/util/Text.h"

namespace sorvane {

void LoggingAppDialogs::showGroqAPIKeyOnboardingIfNeeded() {}

void LoggingAppDialogs::showGroqAPIKeySetupDialog(bool /*markDismissedOnSave*/) {
    DebugLog::write("key setup dialog not available in this build; use 'sorvane key set'");
}

void LoggingAppDialogs::showGroqAPIKeyStatusDialog() {
    DebugLog::write("key status dialog not available in this build; use 'sorvane key status'");
}

void LoggingAppDialogs::showDiagnosticsDialog() {
    DebugLog::write("diagnostics dialog not available in this build");
}

std::optional<SystemAudioSnapshot> InactiveYouTubePauseController::prepareYouTubeBeforeRecording() {
    DebugLog::write("media pause not available in this build; nothing paused");
    return std::nullopt;
}

void InactiveYouTubePauseController::restoreSystemAudioIfNeeded(
    const std::optional<SystemAudioSnapshot>& /*snapshot*/) {}

void InactiveYouTubePauseController::restorePendingMuteOnLaunchIfNeeded() {}

} // namespace sorvane
