#include "core/audio/AudioLevelNormalizer.h"

#include <algorithm>
#include <cmath>

namespace sorvane::AudioLevelNormalizer {

double normalizedLevel(float averagePower, float peakPower) {
    // The peak, 18 dB down, lifts a quiet average so that short consonants still move the bars.
    const float peakDriven = peakPower - 18.0f;
    const float level = averagePower > peakDriven ? averagePower : peakDriven;
    // A meter can report NaN (no reading yet); it shows as silence rather than a broken bar.
    if (std::isnan(level) || level <= -64.0f) {
        return 0.0;
    }
    const float x = (std::min(level, -6.0f) + 64.0f) / 58.0f;
    return std::pow(static_cast<double>(x), 1.1);
}

} // namespace sorvane::AudioLevelNormalizer
