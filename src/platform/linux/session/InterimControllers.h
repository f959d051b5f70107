#pragma once

#include "app/platform/YouTubePauseController.h"

namespace sorvane {

// Stand-ins for the parts of the application that have no service of their own yet.

/// Media pause: pauses and mutes nothing, so there is never anything to undo.
class InactiveYouTubePauseController final : public YouTubePauseController {
public:
    std::optional<SystemAudioSnapshot> prepareYouTubeBeforeRecording() override;
    void restoreSystemAudioIfNeeded(const std::optional<SystemAudioSnapshot>& snapshot) override;
    void restorePendingMuteOnLaunchIfNeeded() override;
};

} // namespace sorvane
