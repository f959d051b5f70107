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
};

} // namespace sorvane
