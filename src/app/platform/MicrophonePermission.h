#pragma once

#include "core/diagnostics/DiagnosticStatus.h"

#include <functional>

namespace sorvane {

/// Whether the microphone can be used. On Linux it is authorised when the sound server answers
/// and has a default source.
class MicrophonePermission {
public:
    virtual ~MicrophonePermission() = default;

    /// Asks for access; `answer` receives whether it was granted, possibly on another thread and
    /// possibly before this call returns.
    virtual void requestAccess(std::function<void(bool granted)> answer) = 0;
    /// The current authorisation, without asking. Main thread.
    virtual DiagnosticMicrophonePermission authorizationStatus() = 0;
};

} // namespace sorvane
