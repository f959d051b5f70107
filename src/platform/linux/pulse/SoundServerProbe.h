#pragma once

#include <chrono>
#include <string>

namespace sorvane {

/// What the sound server (PulseAudio, or PipeWire through pipewire-pulse) says about recording.
struct SoundServerStatus {
    /// The server answered.
    bool reachable = false;
    /// The server as it names itself, with its version: "pulseaudio 16.1", or for PipeWire's
    /// PulseAudio service "PipeWire 0.3.65 (PulseAudio service, protocol of PulseAudio 15.0.0)";
    /// empty when not reachable.
    std::string serverName;
    /// The default source's name; empty when there is none.
    std::string defaultSource;
    /// The default source exists (a default name can point at a source that is gone).
    bool defaultSourceExists = false;
    /// The default source is the monitor of an output (it records what the desktop plays), not a
    /// microphone.
    bool defaultSourceIsMonitor = false;
    /// Why the server could not be asked; empty when it answered.
    std::string failure;
};

/// The server's name and version as `SoundServerStatus::serverName` shows them.
std::string describeSoundServer(const std::string& name, const std::string& version);

/// Asks the sound server once, without starting one (no autospawn), giving up after `limit`.
/// Blocking; any thread.
SoundServerStatus probeSoundServer(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

} // namespace sorvane
