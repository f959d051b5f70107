#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace sorvane {

/// What reading a file with readRegularFile gave.
struct RegularFileRead {
    enum class Outcome {
        read,       ///< the whole file is in `text`
        openFailed, ///< it could not be opened (`error`; ENOENT when it does not exist)
        notRegular, ///< it is a folder, device, FIFO, ...
        tooLarge,   ///< it holds more than the limit; `text` has the first `maximumBytes` bytes
        failed,     ///< stat or read failed (`error`)
    };
    Outcome outcome = Outcome::failed;
    /// The errno of a failed open, stat or read; 0 otherwise.
    int error = 0;
    std::string text;
    /// The permission bits (07777) once the file is open.
    mode_t mode = 0;
};

/// Reads a regular file through symbolic links, without blocking on a FIFO or taking a terminal,
/// up to `maximumBytes`.
RegularFileRead readRegularFile(const std::filesystem::path& path, std::size_t maximumBytes);

} // namespace sorvane
