#pragma once

#include <optional>
#include <string>

namespace sorvane {

/// The mute switch of the sound output (the sound server's default sink).
class OutputMute {
public:
    struct State {
        /// The sink asked about; empty when the server could not be asked.
        std::string sink;
        /// nullopt when the state could not be read.
        std::optional<bool> muted;
        /// Why the state could not be read; empty otherwise.
        std::string failure;
    };

    struct CommandResult {
        /// The command reached the sound server (it may still have failed there). False only when
        /// the server could not be reached at all, so nothing can have changed.
        bool reached = false;
        /// The server confirmed the change.
        bool succeeded = false;
        /// The sink the command was for; empty when unknown.
        std::string sink;
        /// Why it did not succeed; empty when it did.
        std::string failure;
    };

    virtual ~OutputMute() = default;
    /// The default sink and its mute state. Blocking for at most the implementation's time limit.
    virtual State state() = 0;
    /// Mutes or unmutes `sink`, or the default sink when `sink` is empty. Blocking for at most the
    /// implementation's time limit.
    virtual CommandResult setMuted(bool muted, const std::string& sink) = 0;
};

} // namespace sorvane
