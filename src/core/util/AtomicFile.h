#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace sorvane {

/// Writes `contents` to `path` through a temporary file in the same folder (its name does not end
/// like `path`'s), flushed to disk, given `mode`, then renamed over `path`: a reader sees the old
/// file or the new one, never a part. Creates the folder when missing. Returns an empty text on
/// success, else what failed (the temporary file is removed then).
std::string writeFileAtomically(const std::filesystem::path& path, const std::string& contents, mode_t mode);

} // namespace sorvane
