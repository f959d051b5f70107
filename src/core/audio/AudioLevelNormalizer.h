#pragma once

namespace sorvane::AudioLevelNormalizer {

/// Turns the average and peak meter readings (dBFS) into a display level from 0.0 to 1.0.
double normalizedLevel(float averagePower, float peakPower);

} // namespace sorvane::AudioLevelNormalizer
