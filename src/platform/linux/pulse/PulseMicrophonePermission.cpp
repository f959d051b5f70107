#include "platform/linux/pulse/PulseMicrophonePermission.h"

#include "app/DebugLog.h"
#include "platform/linux/pulse/SoundServerProbe.h"

#include <thread>
#include <utility>

namespace sorvane {

namespace {

DiagnosticMicrophonePermission permissionOf(const SoundServerStatus& status) {
    if (!status.reachable || (status.defaultSourceExists && status.defaultSourceIsMonitor)) {
        // A monitor of an output is no microphone: whether one can be recorded is not known.
        return DiagnosticMicrophonePermission::unknown;
    }
    return status.defaultSourceExists ? DiagnosticMicrophonePermission::authorized
                                      : DiagnosticMicrophonePermission::denied;
}

} // namespace

void PulseMicrophonePermission::requestAccess(std::function<void(bool granted)> answer) {
    std::thread([answer = std::move(answer)] {
        const SoundServerStatus status = probeSoundServer();
        if (!status.reachable) {
            DebugLog::write("microphone check: no sound server (" + status.failure + ")");
        } else if (!status.defaultSourceExists) {
            DebugLog::write("microphone check: the sound server has no default source");
        } else if (status.defaultSourceIsMonitor) {
            DebugLog::write("microphone check: the default source " + status.defaultSource +
                            " is the monitor of an output, not a microphone: recordings hold the desktop's "
                            "sound; choose a microphone as the default source");
        }
        // A monitor can still be recorded: the launch does not fail over it, the diagnostics warn.
        answer(status.reachable && status.defaultSourceExists);
    }).detach();
}

DiagnosticMicrophonePermission PulseMicrophonePermission::authorizationStatus() {
    return permissionOf(probeSoundServer(std::chrono::milliseconds(1000)));
}

} // namespace sorvane
