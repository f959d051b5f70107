/*
 * Keeps a bounded set of recordings in a private folder. Keeping one tightens the folder, moves
 * the file in, restricts its mode and then prunes the others by age, using the same listing that
 * callers can ask for. The LocalRecordingFiles methods wrap this for callers that must not see
 * exceptions.
 */
#include "app/KeptRecordings.h"

#include "app/Paths.h"
#include "app/platform/RecordingFiles.h"
#include "core/audio/UploadFormat.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace sorvane::KeptRecordings {

namespace fs = std::filesystem;

fs::path folder() {
    return Paths::applicationDataFolder() / "recordings";
}

bool isRecordingFile(const fs::path& file) {
    const fs::path extension = file.extension();
    for (const UploadFormat format : {UploadFormat::m4a, UploadFormat::flac, UploadFormat::opus}) {
        // The comparison is exact, so ".M4A" does not count as a recording.
        if (extension == namesOf(format).fileExtension) {
            return true;
        }
    }
    return false;
}

std::vector<Recording> list(const fs::path& folder) {
    std::vector<Recording> recordings;
    std::error_code error;
    // A missing folder sets the error at once and gives an empty list; an error later on ends the
    // walk with what was found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& file = it->path();
        std::error_code entryError;
        if (!isRecordingFile(file) || !it->is_regular_file(entryError)) {
            continue;
        }
        Recording recording{file, it->last_write_time(entryError), it->file_size(entryError)};
        if (!entryError) {
            recordings.push_back(std::move(recording));
        }
    }
    std::sort(recordings.begin(), recordings.end(), [](const Recording& a, const Recording& b) {
        // Equal times fall back to the path, so the order, and with it what gets pruned, does not
        // depend on the directory's order.
        return a.modified != b.modified ? a.modified > b.modified : a.file > b.file;
    });
    return recordings;
}

namespace {

void preparePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    // The recordings hold the user's voice: the folder is the user's alone, even when it was
    // made by hand with a wider mode.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

} // namespace

fs::path keep(const fs::path& file, const fs::path& folder, std::size_t keep) {
    preparePrivateFolder(folder);
    const fs::path target = folder / file.filename();
    // A file already in place is not moved, but its mode is still set and the others are still
    // pruned.
    if (file != target) {
        std::error_code error;
        fs::rename(file, target, error);
        if (error.value() == EXDEV) {
            // The temporary folder is often on another file system (tmpfs): copy, then delete.
            fs::copy_file(file, target, fs::copy_options::overwrite_existing);
            fs::remove(file);
        } else if (error) {
            throw fs::filesystem_error("cannot keep the recording", file, target, error);
        }
    }
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    // The one just kept counts first, whatever its time; then the newest others up to the bound.
    std::size_t staying = 1;
    // With keep = 20 and 21 recordings present, the target and the 19 newest others stay and one
    // is deleted. Even keep = 0 leaves the target.
    for (const Recording& recording : list(folder)) {
        if (recording.file == target) {
            continue;
        }
        if (staying < keep) {
            ++staying;
        } else {
            std::error_code ignored;
            fs::remove(recording.file, ignored);
        }
    }
    return target;
}

} // namespace sorvane::KeptRecordings

namespace sorvane {

void LocalRecordingFiles::remove(const std::filesystem::path& file) noexcept {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

std::filesystem::path LocalRecordingFiles::keep(const std::filesystem::path& file) noexcept {
    try {
        // An exception must not leave a noexcept function, as that would end the program; the
        // caller gets its own path back instead.
        return KeptRecordings::keep(file, KeptRecordings::folder());
    } catch (...) {
        return file;
    }
}

} // namespace sorvane
