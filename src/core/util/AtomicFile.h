#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace sorvane {

/// What writeFileAtomically does when `path` is a symbolic link.
enum class AtomicFileLink {
    /// The link itself is replaced by the new file; what it led to is left alone (a desktop entry
    /// linked to the system's copy must never overwrite that copy).
    replace,
    /// The file the link leads to (through every link on the way) is replaced: the temporary file
    /// is made beside it and renamed over it, so the link stays and leads to the new contents. A
    /// link that leads to nothing (dangling, or a loop) is not written through: that is a failure,
    /// and nothing is created.
    writeThrough,
};

/// Writes `contents` to `path` through a temporary file in the same folder (its name does not end
/// like `path`'s), flushed to disk, given `mode` exactly (the umask does not apply), then renamed
/// over `path`: a reader sees the old file or the new one, never a part. Creates the folder when
/// missing. Returns an empty text on success, else what failed (the temporary file is removed then).
std::string writeFileAtomically(const std::filesystem::path& path, const std::string& contents, mode_t mode,
                                AtomicFileLink link = AtomicFileLink::replace);

} // namespace sorvane
