#pragma once

#include "core/pipeline/VoiceProfile.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvane {

/// The profiles file cannot be decoded (or the profiles cannot be encoded). The file is never
/// changed when this is thrown.
class ProfileStoreError : public std::runtime_error {
public:
    enum class Kind {
        notJSON,          ///< the file is not valid UTF-8 JSON
        notAnArray,       ///< the top level is not an array
        invalidProfile,   ///< a profile has a missing, null or ill-typed member, a bad id or paste mode
        notEncodable,     ///< a profile to save holds text that is not valid UTF-8
        numberOutOfRange, ///< the file holds a number too large for a double (such as 1e999)
    };
    ProfileStoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Keeps a list of voice profiles in "profiles.json" inside a folder. No cache: every load reads
/// the file and every save rewrites it whole, atomically (a temporary file in the same folder
/// renamed over the old one). Folder and file errors are thrown as std::filesystem::filesystem_error
/// or std::system_error; decoding errors as ProfileStoreError.
class ProfileStore {
public:
    /// The folder is not touched until the first load or save.
    explicit ProfileStore(std::filesystem::path directoryURL);

    const std::filesystem::path& directoryURL() const { return directoryURL_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }

    /// The stored profiles in file order, never empty: a missing file is created holding the
    /// default profile; an empty array gives the default profile without writing anything. Only a
    /// regular file (through symbolic links) of at most 1 MiB is read, and a FIFO or device is
    /// never waited on: anything else throws std::filesystem::filesystem_error ("not a regular
    /// file", "larger than 1 MiB").
    std::vector<VoiceProfile> loadProfiles() const;
    /// Writes the list (which may be empty), creating missing folders.
    void saveProfiles(const std::vector<VoiceProfile>& profiles) const;

    /// The file's bytes for a list: pretty-printed JSON, members in sorted key order, UTF-8 text
    /// unescaped, ids in upper case.
    static std::string encode(const std::vector<VoiceProfile>& profiles);
    /// The profiles of a file's bytes; throws ProfileStoreError.
    static std::vector<VoiceProfile> decode(const std::string& bytes);

private:
    std::filesystem::path directoryURL_;
    std::filesystem::path fileURL_;
};

} // namespace sorvane
