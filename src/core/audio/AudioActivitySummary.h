#pragma once

namespace sorvane {

/// Length and loudness of a finished recording; -160.0 is the silence floor.
struct AudioActivitySummary {
    double durationSeconds = 0.0;
    double rmsDBFS = -160.0;
    double peakDBFS = -160.0;
    friend bool operator==(const AudioActivitySummary&, const AudioActivitySummary&) = default;
};

} // namespace sorvane
