#pragma once

#include <chrono>
#include <string>

namespace sorvane {

/// What the sound server (PulseAudio, or PipeWire through pipewire-pulse) says about recording.
struct SoundServerStatus {
    /// The server answered.
    bool reachable = false;
    /// "PulseAudio (on PipeWire 0.3.65)" or similar; empty when not reachable.
    std::string serverName;
    /// The default source's name; empty when there is none.
    std::string defaultSource;
    /// The default source exists (a default name can point at a source that is gone).
    bool defaultSourceExists = false;
    /// Why the server could not be asked; empty when it answered.
    std::string failure;
};

/// Asks the sound server once, without starting one (no autospawn), giving up after `limit`.
/// Blocking; any thread.
SoundServerStatus probeSoundServer(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

} // namespace sorvane
