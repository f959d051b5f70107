#include "platform/linux/pulse/PulseMicrophonePermission.h"

#include "app/DebugLog.h"
#include "platform/linux/pulse/SoundServerProbe.h"

#include <thread>
#include <utility>

namespace sorvane {

namespace {

DiagnosticMicrophonePermission permissionOf(const SoundServerStatus& status) {
    if (!status.reachable) {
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
        }
        answer(permissionOf(status) == DiagnosticMicrophonePermission::authorized);
    }).detach();
}

DiagnosticMicrophonePermission PulseMicrophonePermission::authorizationStatus() {
    return permissionOf(probeSoundServer(std::chrono::milliseconds(1000)));
}

} // namespace sorvane
