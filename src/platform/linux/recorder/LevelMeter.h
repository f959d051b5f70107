#pragma once

#include "app/platform/Recorder.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvane {

/// Average (RMS) and peak level of the latest window of samples, in dBFS.
///
/// One writer thread calls `push`; any thread may call `read` at any time. The two levels are
/// published together in one lock-free 64-bit atomic, so a reader never blocks, never allocates
/// and never sees the average of one window paired with the peak of another.
class LevelMeter {
public:
    /// The silence floor: the level of a window that is all zeros or empty.
    static constexpr float silenceFloor = -160.0f;

    /// `windowFrames` is the window length in samples (1/24 s at the capture rate).
    explicit LevelMeter(std::size_t windowFrames);

    /// Adds samples (writer thread) and publishes the levels of the latest window.
    void push(std::span<const float> samples) noexcept;
    /// Publishes silence and forgets the window (writer thread, or any thread once the writer
    /// has stopped).
    void clear() noexcept;
    /// The latest published levels. Lock-free, allocation-free.
    MeterReading read() const noexcept;

    std::size_t windowFrames() const noexcept { return window_.size(); }

    /// 20·log10(value), or the silence floor for zero, for values that would lie below it and
    /// for anything that is not a finite positive number.
    static float decibels(double magnitude) noexcept;

private:
    void publish(float averagePower, float peakPower) noexcept;

    std::vector<float> window_; // ring buffer, written by the writer thread only
    std::size_t next_ = 0;      // ring position of the next sample
    std::size_t filled_ = 0;    // valid samples in the ring
    std::atomic<std::uint64_t> published_;
};

} // namespace sorvane
