#pragma once

#include <filesystem>

namespace sorvane {

/// What becomes of a finished recording: deleted once its text reached the user (or there was
/// nothing to hear), kept where the user can find it when it did not. Never reports an error: a
/// file that cannot be deleted or moved stays where it is.
class RecordingFiles {
public:
    virtual ~RecordingFiles() = default;
    virtual void remove(const std::filesystem::path& file) noexcept = 0;
    /// Files the recording away; returns where it is now.
    virtual std::filesystem::path keep(const std::filesystem::path& file) noexcept = 0;
};

/// Deletes from the local file system, and keeps in KeptRecordings::folder().
class LocalRecordingFiles final : public RecordingFiles {
public:
    void remove(const std::filesystem::path& file) noexcept override;
    std::filesystem::path keep(const std::filesystem::path& file) noexcept override;
};

} // namespace sorvane
