/*
 * Computes the height of each waveform bar from the sound level and an animation phase, keeping no
 * state between calls.
 */
#include "core/ui/RecordingWaveformShape.h"

#include <algorithm>
#include <cmath>

namespace sorvane {

std::vector<double> RecordingWaveformShape::barHeightFactors(double level, double phase,
                                                             std::int64_t barCount) {
    if (barCount <= 0) {
        return {};
    }
    // NaN counts as silence; std::clamp alone would pass it through.
    const double limitedLevel = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    const double centre = static_cast<double>(barCount - 1) / 2.0;
    // At least 1, so a single bar, whose centre is 0, does not divide by zero.
    const double span = centre <= 1.0 ? 1.0 : centre;
    std::vector<double> factors;
    factors.reserve(static_cast<std::size_t>(barCount));
    for (std::int64_t bar = 0; bar < barCount; ++bar) {
        const double i = static_cast<double>(bar);
        // The distance never exceeds `span`, so the base of the power stays within 0 to 1. With 13
        // bars the middle one gets 1 and the outer two 0.
        const double envelope = std::pow(1.0 - std::fabs(i - centre) / span, 1.7);
        const double shimmer = (std::sin(1.35 * phase + 0.92 * i) + 1.0) * 0.018 * 0.5;
        const double sway = std::sin(phase + 0.72 * i) * 0.15 + 0.92;
        // In silence only 0.12 plus a shimmer of at most 0.018 remains. A loud middle bar can
        // exceed 1, hence the limits below.
        const double factor = 0.12 + shimmer + limitedLevel * (envelope * 0.78 + 0.22) * sway * 1.08;
        factors.push_back(std::min(std::max(factor, 0.1), 0.96));
    }
    return factors;
}

} // namespace sorvane
