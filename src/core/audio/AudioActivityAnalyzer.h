#pragma once

#include "core/audio/AudioActivitySummary.h"

#include <filesystem>
#include <stdexcept>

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
};

} // namespace sorvane
