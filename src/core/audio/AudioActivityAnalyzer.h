#pragma once

#include "core/audio/AudioActivitySummary.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace sorvane {

/// The file could not be opened, was not audio, or a read failed part-way.
class AudioDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Measures a finished recording in one pass, in chunks of at most 4096 frames.
class AudioActivityAnalyzer {
public:
    AudioActivitySummary analyze(const std::filesystem::path& audioFileURL) const;
    /// The levels of the part from `startSeconds` to `endSeconds` only (the duration stays the
    /// whole recording's); -160 when the part holds no sample. Fails as analyze() does.
    AudioActivitySummary analyze(const std::filesystem::path& audioFileURL, double startSeconds,
                                 double endSeconds) const;

    /// A part of a recording, in seconds from its start.
    struct TimeRange {
        double startSeconds;
        double endSeconds;
    };
    /// The levels of each part, in the order given, as analyze(file, start, end) measures them one
    /// by one, from a single decode of the file: the work grows with the recording's length and
    /// the number of parts, never with their product. An empty list opens nothing. Fails as
    /// analyze() does.
    std::vector<AudioActivitySummary> analyze(const std::filesystem::path& audioFileURL,
                                              const std::vector<TimeRange>& ranges) const;
};

} // namespace sorvane
