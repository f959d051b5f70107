#pragma once

#include <filesystem>
#include <system_error>

namespace sorvane {

/// Deleting finished recordings. Never reports an error: a file that cannot be deleted stays.
class FileRemover {
public:
    virtual ~FileRemover() = default;
    virtual void removeFile(const std::filesystem::path& file) noexcept = 0;
};

/// Deletes from the local file system.
class LocalFileRemover final : public FileRemover {
public:
    void removeFile(const std::filesystem::path& file) noexcept override {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
};

} // namespace sorvane
