#pragma once

#include "app/platform/Recorder.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::fakes {

/// A recorder that records nothing: it hands out file names ("Sorvane-<UUID>.m4a" with a
/// counting UUID) without creating files, and meters a level the test sets.
class FakeRecorder final : public Recorder {
public:
    explicit FakeRecorder(std::filesystem::path folder = "/tmp") : folder_(std::move(folder)) {}

    std::filesystem::path startRecording() override;
    std::optional<std::filesystem::path> stopRecording() override;
    std::optional<MeterReading> currentMeters() override;
    std::optional<std::filesystem::path> currentURL() const override { return currentURL_; }

    /// The normalised level (0...1) the meters give from now on.
    void setLevel(double level) { meters_ = metersForLevel(level); }
    /// The next start throws std::runtime_error(message).
    void failNextStart(std::string message) { nextStartFailure_ = std::move(message); }
    /// The next stop reports no file, as a recorder that never started one would.
    void loseFileOnNextStop() { loseFileOnNextStop_ = true; }
    /// Runs inside every start before it answers, while the caller waits for it.
    std::function<void()> onStart;

    bool isRecording() const { return recording_; }
    int startCount() const { return startCount_; }
    int stopCount() const { return stopCount_; }
    const std::vector<std::filesystem::path>& files() const { return files_; }

    /// Average and peak power (dBFS) that the application's level normaliser turns into the
    /// smallest level not below `level`.
    static MeterReading metersForLevel(double level);

private:
    std::filesystem::path folder_;
    MeterReading meters_ = metersForLevel(0.0);
    std::optional<std::string> nextStartFailure_;
    std::optional<std::filesystem::path> currentURL_;
    std::vector<std::filesystem::path> files_;
    bool loseFileOnNextStop_ = false;
    bool recording_ = false;
    int startCount_ = 0;
    int stopCount_ = 0;
};

} // namespace sorvane::fakes
