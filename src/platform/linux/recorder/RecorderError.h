#pragma once

#include <stdexcept>
#include <string>

namespace sorvane {

/// Why a recording could not be started or written. `what()` is a readable sentence that names
/// the cause ("no sound server: ...", "no audio source: ...") and never holds audio or secrets.
class RecorderError : public std::runtime_error {
public:
    enum class Kind {
        noSoundServer, ///< the sound server cannot be reached (not running, refused, no answer)
        noAudioSource, ///< the server answered but has no usable input
        streamFailed,  ///< the server refused or dropped the recording stream
        fileFailed,    ///< the recording file could not be created or written
        encoderFailed, ///< the encoder or the muxer (MPEG-4, Ogg, FLAC) failed
    };

    RecorderError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace sorvane
