#pragma once

#include "app/platform/MicrophonePermission.h"

namespace sorvane {

/// The microphone as the sound server offers it: authorised when the server answers and has a
/// default source, denied when it answers without one, unknown when it cannot be reached. There
/// is no permission prompt on the Linux desktop; asking only looks.
class PulseMicrophonePermission final : public MicrophonePermission {
public:
    /// Looks on a thread of its own; `answer` is called there.
    void requestAccess(std::function<void(bool granted)> answer) override;
    /// Asks the server (at most about a second). Main thread.
    DiagnosticMicrophonePermission authorizationStatus() override;
};

} // namespace sorvane
