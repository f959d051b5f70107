#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::KeptRecordings {

/// How many kept recordings stay; the oldest beyond it are deleted when another is kept.
inline constexpr std::size_t limit = 20;

/// $XDG_DATA_HOME/Sorvane/recordings: the recordings whose text did not reach the user (the
/// transcription failed, or the text was left on the clipboard), newest `limit` of them.
std::filesystem::path folder();

struct Recording {
    std::filesystem::path file;
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
};

/// Whether the file is named like a recording of one of the upload formats (.m4a, .flac, .ogg).
bool isRecordingFile(const std::filesystem::path& file);

/// The recordings (regular files named like one) in `folder`, newest first; empty when it does not
/// exist.
std::vector<Recording> list(const std::filesystem::path& folder);

/// Moves `file` into `folder` (created 0700; an existing folder open to others is tightened),
/// keeping its name and making it 0600, then deletes the oldest others there so that `keep`
/// recordings stay, this one among them.
/// Returns the file's new path; throws std::filesystem::filesystem_error when it cannot be moved
/// (the file then stays where it was).
std::filesystem::path keep(const std::filesystem::path& file, const std::filesystem::path& folder,
                           std::size_t keep = limit);

} // namespace sorvane::KeptRecordings
