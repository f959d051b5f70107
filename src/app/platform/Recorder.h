#pragma once

#include <filesystem>
#include <optional>

namespace sorvane {

/// Average (RMS) and peak power of channel 0 over the latest 1/24 s, in dBFS; -160 is silence.
struct MeterReading {
    float averagePower = -160.0f;
    float peakPower = -160.0f;
};

/// The microphone recorder. Used from the main thread only.
class Recorder {
public:
    virtual ~Recorder() = default;
    /// Starts a new recording into a new file and returns its location. Throws on failure
    /// (what() is the user-readable reason); the previous state is then kept.
    virtual std::filesystem::path startRecording() = 0;
    /// Stops the running recording, if any, and returns the last started file (again on a
    /// second call); nullopt when no recording was ever started, or when the last one's file
    /// could not be written and is gone (the recording failed).
    virtual std::optional<std::filesystem::path> stopRecording() = 0;
    /// The latest meters while a recording runs; nullopt when none runs. Allocates nothing.
    virtual std::optional<MeterReading> currentMeters() = 0;
    /// The file of the last started recording.
    virtual std::optional<std::filesystem::path> currentURL() const = 0;
};

} // namespace sorvane
