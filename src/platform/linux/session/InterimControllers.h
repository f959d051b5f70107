#pragma once

#include "app/platform/AppDialogs.h"
#include "app/platform/YouTubePauseController.h"

namespace sorvane {

// Stand-ins for the parts of the application that have no window or service of their own yet:
// each writes what it was asked to do to the debug log and does nothing else.

/// The key and diagnostics dialogs: each logs that it is not available and points at the
/// command line (`sorvane key set`, `sorvane key status`).
class LoggingAppDialogs final : public AppDialogs {
public:
    void showGroqAPIKeyOnboardingIfNeeded() override;
    void showGroqAPIKeySetupDialog(bool markDismissedOnSave) override;
    void showGroqAPIKeyStatusDialog() override;
    void showDiagnosticsDialog() override;
};

/// Media pause: pauses and mutes nothing, so there is never anything to undo.
class InactiveYouTubePauseController final : public YouTubePauseController {
public:
    std::optional<SystemAudioSnapshot> prepareYouTubeBeforeRecording() override;
    void restoreSystemAudioIfNeeded(const std::optional<SystemAudioSnapshot>& snapshot) override;
    void restorePendingMuteOnLaunchIfNeeded() override;
};

} // namespace sorvane
