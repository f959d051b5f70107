#pragma once

#include <cstdint>

namespace sorvane {

/// Geometry of the recording overlay pill and its waveform, in screen points.
struct RecordingOverlayVisualStyle {
    double windowWidth;
    double windowHeight;
    double cornerRadius;
    double waveformWidth;
    double waveformHeight;
    std::int64_t waveformBarCount;
    double waveformBarWidth;

    /// The only style the program uses.
    static const RecordingOverlayVisualStyle standard;

    friend bool operator==(const RecordingOverlayVisualStyle&, const RecordingOverlayVisualStyle&) = default;
};

inline constexpr RecordingOverlayVisualStyle RecordingOverlayVisualStyle::standard = {
    .windowWidth = 136,
    .windowHeight = 36,
    .cornerRadius = 18,
    .waveformWidth = 84,
    .waveformHeight = 20,
    .waveformBarCount = 13,
    .waveformBarWidth = 3.2,
};

} // namespace sorvane
