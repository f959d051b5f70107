#pragma once

#include "platform/linux/media/OutputMute.h"

#include <chrono>

namespace sorvane {

/// The output mute of the PulseAudio server (also PipeWire's PulseAudio server): each call opens
/// its own connection (never starting a server), does its work and closes it again, so it may be
/// called from any thread and a server that went away or came back is simply found or not.
class PulseOutputMute final : public OutputMute {
public:
    /// `limit`: the time limit of each call, connection included.
    explicit PulseOutputMute(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

    State state() override;
    CommandResult setMuted(bool muted, const std::string& sink) override;

private:
    std::chrono::milliseconds limit_;
};

} // namespace sorvane
