#pragma once

#include <cstdint>
#include <vector>

namespace sorvane {

/// Heights of the overlay's waveform bars. Pure.
struct RecordingWaveformShape {
    /// One height factor per bar, each within 0.1…0.96: a bell-shaped envelope centred on the
    /// middle bar, scaled by `level` (limited to 0…1), with a sway and a faint shimmer that move
    /// with `phase` (radians). Empty for a bar count of 0 or less.
    static std::vector<double> barHeightFactors(double level, double phase, std::int64_t barCount);
};

} // namespace sorvane
