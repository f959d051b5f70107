/*
 * Keeps the latest samples in a ring buffer, recomputes RMS and peak over the whole window after a
 * push, and publishes both in dBFS. The ring and its two counters belong to the writer; a reader
 * touches only the packed atomic. pack and read must agree on the layout: average in the high 32
 * bits, peak in the low 32.
 */
#include "platform/linux/recorder/LevelMeter.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace sorvane {

namespace {

std::uint64_t pack(float averagePower, float peakPower) noexcept {
    return (std::uint64_t{std::bit_cast<std::uint32_t>(averagePower)} << 32) |
           std::uint64_t{std::bit_cast<std::uint32_t>(peakPower)};
}

} // namespace

// A length of 0 becomes 1, so push has a slot to write and its modulo a nonzero divisor.
LevelMeter::LevelMeter(std::size_t windowFrames)
    : window_(std::max<std::size_t>(windowFrames, 1), 0.0f), published_(pack(silenceFloor, silenceFloor)) {
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
}

float LevelMeter::decibels(double magnitude) noexcept {
    // The negated comparison also catches NaN, which fails every ordered comparison.
    if (!(magnitude > 0.0) || !std::isfinite(magnitude)) {
        return silenceFloor;
    }
    // A magnitude of 0.5 gives about -6.02; 1e-9 gives -180 and is raised to -160.
    const double level = 20.0 * std::log10(magnitude);
    return level <= silenceFloor ? silenceFloor : static_cast<float>(level);
}

void LevelMeter::push(std::span<const float> samples) noexcept {
    // Past this check filled_ becomes at least 1, so the mean below never divides by zero.
    if (samples.empty()) {
        return;
    }
    const std::size_t size = window_.size();
    // Only the latest `size` samples can end up in the window.
    if (samples.size() > size) {
        samples = samples.last(size);
    }
    for (const float s : samples) {
        window_[next_] = s;
        next_ = next_ + 1 == size ? 0 : next_ + 1;
    }
    filled_ = std::min(size, filled_ + samples.size());

    double sumOfSquares = 0.0;
    double peak = 0.0;
    // The valid samples are the `filled_` ones before `next_`; once the ring is full that is all.
    for (std::size_t i = 0; i < filled_; ++i) {
        // With size 4, next_ 2 and filled_ 2 this reads slots 0 and 1. Adding size before
        // subtracting keeps the unsigned index from wrapping.
        const double s = window_[(next_ + size - filled_ + i) % size];
        sumOfSquares += s * s;
        peak = std::max(peak, std::fabs(s));
    }
    publish(decibels(std::sqrt(sumOfSquares / static_cast<double>(filled_))), decibels(peak));
}

void LevelMeter::clear() noexcept {
    std::fill(window_.begin(), window_.end(), 0.0f);
    next_ = 0;
    filled_ = 0;
    publish(silenceFloor, silenceFloor);
}

MeterReading LevelMeter::read() const noexcept {
    const std::uint64_t bits = published_.load(std::memory_order_acquire);
    return MeterReading{std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32)),
                        std::bit_cast<float>(static_cast<std::uint32_t>(bits))};
}

void LevelMeter::publish(float averagePower, float peakPower) noexcept {
    published_.store(pack(averagePower, peakPower), std::memory_order_release);
}

} // namespace sorvane
