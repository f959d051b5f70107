/*
 * Loads and saves a list of voice profiles as one JSON file in a folder. A load makes sure the
 * folder exists, reads the whole file under a size limit, parses it and checks each array element
 * member by member, so one bad profile rejects the whole list. A save turns the list into text
 * first and then swaps the complete file in through a temporary one. No state is kept between
 * calls beyond the two paths, and a first load writes a default list through the same save path.
 */
#include "core/pipeline/ProfileStore.h"

#include "core/util/FileDescriptor.h"
#include "core/util/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace sorvane {

namespace {

using nlohmann::json;

// Takes the errno value as an argument, so callers pass it before other calls can overwrite it.
// The noreturn mark matters in readWholeFile, where a case that ends in this call would otherwise
// run on into the next one.
[[noreturn]] void throwFileError(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

/// A profiles file is a few profiles of a few kilobytes each; a larger one is not the user's list.
constexpr std::size_t maximumFileBytes = 1024 * 1024;

/// Why a profiles file that opened is still not read.
class ProfilesFileCategory final : public std::error_category {
public:
    // Numbering starts at 1 because a std::error_code with value 0 means success and would test as
    // false.
    enum Code { notRegular = 1, tooLarge };
    const char* name() const noexcept override { return "profiles file"; }
    std::string message(int code) const override {
        // Every code other than notRegular gets the size text, so a new enumerator needs its own
        // branch here. The text also repeats the value of maximumFileBytes and must change with
        // it.
        return code == notRegular ? "not a regular file" : "larger than 1 MiB";
    }
};

// std::error_code keeps a pointer to its category and compares categories by address, so all codes
// must share this one static instance, which also outlives any exception that carries it.
const ProfilesFileCategory& profilesFileCategory() {
    static const ProfilesFileCategory category;
    return category;
}

/// The file's bytes: a regular file only (through symbolic links), opened without waiting on a
/// FIFO or taking a terminal, up to maximumFileBytes.
std::string readWholeFile(const std::filesystem::path& path) {
    RegularFileRead read = readRegularFile(path, maximumFileBytes);
    switch (read.outcome) {
    case RegularFileRead::Outcome::read:
        // The move is written out because text is a member of a local object, which a return
        // statement would otherwise copy.
        return std::move(read.text);
    case RegularFileRead::Outcome::openFailed:
        throwFileError(read.error, "cannot open the profiles file", path);
    case RegularFileRead::Outcome::notRegular:
        throw std::filesystem::filesystem_error(
            "cannot read the profiles file", path,
            std::error_code(ProfilesFileCategory::notRegular, profilesFileCategory()));
    case RegularFileRead::Outcome::tooLarge:
        throw std::filesystem::filesystem_error(
            "cannot read the profiles file", path,
            std::error_code(ProfilesFileCategory::tooLarge, profilesFileCategory()));
    case RegularFileRead::Outcome::failed:
        // Leaves the switch for the throw below, which reports an error met while reading, as
        // opposed to one from opening.
        break;
    }
    throwFileError(read.error, "cannot read the profiles file", path);
}

/// Writes the bytes to a new temporary file beside `path`, flushes it to disk and renames it over
/// `path` in one step, so a reader sees either the old or the new file, never a part of one.
void writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // The random UUID keeps two concurrent saves from sharing a file, and the name takes the form
    // ".profiles.json.<UUID>.tmp".
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    // O_EXCL makes the open fail if the name already exists, so no existing file is ever truncated
    // or followed through a link. The mode 0666 is narrowed by the process umask.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        throwFileError(errno, "cannot create a temporary file for the profiles", temporary);
    }
    // Shared exit for every failure once the temporary file exists: it closes the descriptor if
    // still open, removes the file and throws, so control never returns to the caller's next
    // statement. The exception names the target path, not the temporary one.
    auto fail = [&](int error, const char* what) {
        const int saved = error;
        if (fd.get() >= 0) {
            fd.close();
        }
        ::unlink(temporary.c_str());
        throwFileError(saved, what, path);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                // A signal arrived before any byte was taken, so written is unchanged and the same
                // range is tried again.
                continue;
            }
            fail(errno, "cannot write the profiles file");
        }
        // write may accept fewer bytes than asked. With 5000 bytes of which 4096 are taken, the
        // next round starts at offset 4096 and asks for the remaining 904.
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(fd.get()) != 0) {
        fail(errno, "cannot write the profiles file");
    }
    // Closing explicitly lets a write error that the system reports only at close stop the save
    // while the old file is still in place.
    if (fd.close() != 0) {
        fail(errno, "cannot write the profiles file");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fail(errno, "cannot replace the profiles file");
    }
    // Make the rename itself durable; a failure here does not undo the completed replacement.
    FileDescriptor directory(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
}

// Counts from 1 for the reader, so array index 0 is reported as "profile 1".
std::string profileLabel(std::size_t index) {
    return "profile " + std::to_string(index + 1);
}

// The returned reference points into the JSON object and is valid only while that object lives
// unchanged. An empty string is accepted; only a missing, null or non-string member throws.
const std::string& requireString(const json& object, const char* member, std::size_t index) {
    const auto it = object.find(member);
    if (it == object.end()) {
        throw ProfileStoreError(ProfileStoreError::Kind::invalidProfile,
                                "profiles.json: " + profileLabel(index) + " has no \"" + member + "\"");
    }
    if (!it->is_string()) {
        throw ProfileStoreError(ProfileStoreError::Kind::invalidProfile,
                                "profiles.json: \"" + std::string(member) + "\" of " + profileLabel(index) +
                                    (it->is_null() ? " is null" : " is not a string"));
    }
    return it->get_ref<const std::string&>();
}

// Members not named here are ignored, and since VoiceProfile does not carry them, they are gone
// after the next save.
VoiceProfile decodeProfile(const json& object, std::size_t index) {
    if (!object.is_object()) {
        throw ProfileStoreError(ProfileStoreError::Kind::invalidProfile,
                                "profiles.json: " + profileLabel(index) + " is not a JSON object");
    }
    // Members are read in field order; the first bad one is reported.
    const std::string& idText = requireString(object, "id", index);
    const auto id = UUID::parse(idText);
    if (!id) {
        throw ProfileStoreError(ProfileStoreError::Kind::invalidProfile,
                                "profiles.json: \"id\" of " + profileLabel(index) + " is not a valid UUID");
    }
    std::string displayName = requireString(object, "displayName", index);
    std::string sttLanguageHint = requireString(object, "sttLanguageHint", index);
    std::string transcriptionProviderID = requireString(object, "transcriptionProviderID", index);
    std::string cleanupProviderID = requireString(object, "cleanupProviderID", index);
    std::string cleanupPrompt = requireString(object, "cleanupPrompt", index);
    const auto pasteMode = pasteModeFromRawValue(requireString(object, "pasteMode", index));
    if (!pasteMode) {
        throw ProfileStoreError(ProfileStoreError::Kind::invalidProfile,
                                "profiles.json: \"pasteMode\" of " + profileLabel(index) +
                                    " is neither \"pasteOnly\" nor \"pasteThenEnter\"");
    }
    return VoiceProfile{*id,
                        std::move(displayName),
                        std::move(sttLanguageHint),
                        std::move(transcriptionProviderID),
                        std::move(cleanupProviderID),
                        std::move(cleanupPrompt),
                        *pasteMode};
}

} // namespace

ProfileStore::ProfileStore(std::filesystem::path directoryURL)
    : directoryURL_(std::move(directoryURL)), fileURL_(directoryURL_ / "profiles.json") {}

std::string ProfileStore::encode(const std::vector<VoiceProfile>& profiles) {
    json list = json::array();
    for (const auto& profile : profiles) {
        // nlohmann::json keeps object members in a std::map: written in sorted key order.
        list.push_back({
            {"id", profile.id.uuidString()},
            {"displayName", profile.displayName},
            {"sttLanguageHint", profile.sttLanguageHint},
            {"transcriptionProviderID", profile.transcriptionProviderID},
            {"cleanupProviderID", profile.cleanupProviderID},
            {"cleanupPrompt", profile.cleanupPrompt},
            {"pasteMode", std::string(rawValue(profile.pasteMode))},
        });
    }
    // The strict handler makes dump throw on invalid UTF-8 rather than replace or drop the bytes,
    // so damaged text never reaches the file.
    try {
        return list.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict) + "\n";
    } catch (const json::type_error&) {
        throw ProfileStoreError(ProfileStoreError::Kind::notEncodable,
                                "the profiles cannot be saved: a text is not valid UTF-8");
    }
}

std::vector<VoiceProfile> ProfileStore::decode(const std::string& bytes) {
    json document;
    try {
        document = json::parse(bytes);
    } catch (const json::parse_error& error) {
        throw ProfileStoreError(ProfileStoreError::Kind::notJSON,
                                std::string("profiles.json is not valid JSON (at byte ") +
                                    std::to_string(error.byte) + ")");
    } catch (const json::out_of_range&) {
        // The library's message would quote the number; ours names only what was wrong.
        throw ProfileStoreError(ProfileStoreError::Kind::numberOutOfRange,
                                "profiles.json holds a number too large to read");
    } catch (const json::exception&) {
        // This handler has to stay last: json::exception is the base of the two types above and
        // would catch them first.
        throw ProfileStoreError(ProfileStoreError::Kind::notJSON, "profiles.json cannot be read as JSON");
    }
    // Any JSON value parses, so a file holding just {} or null gets this far and is turned away
    // here.
    if (!document.is_array()) {
        throw ProfileStoreError(ProfileStoreError::Kind::notAnArray,
                                "profiles.json does not hold a JSON array of profiles");
    }
    std::vector<VoiceProfile> profiles;
    profiles.reserve(document.size());
    for (std::size_t i = 0; i < document.size(); ++i) {
        profiles.push_back(decodeProfile(document[i], i));
    }
    return profiles;
}

std::vector<VoiceProfile> ProfileStore::loadProfiles() const {
    std::filesystem::create_directories(directoryURL_);
    std::error_code existsError;
    const bool exists = std::filesystem::exists(fileURL_, existsError);
    // An error here means the file's presence is unknown, for example because a folder may not be
    // searched. Treating that as missing would write the default list over profiles that may
    // exist.
    if (existsError) {
        throwFileError(existsError.value(), "cannot look for the profiles file", fileURL_);
    }
    if (!exists) {
        std::vector<VoiceProfile> defaults{VoiceProfile::defaultJapanese()};
        // If this save fails, its exception leaves the load too, so the default list is not
        // returned unless it was stored.
        saveProfiles(defaults);
        return defaults;
    }
    std::vector<VoiceProfile> profiles = decode(readWholeFile(fileURL_));
    if (profiles.empty()) {
        return {VoiceProfile::defaultJapanese()};
    }
    return profiles;
}

void ProfileStore::saveProfiles(const std::vector<VoiceProfile>& profiles) const {
    std::filesystem::create_directories(directoryURL_);
    // The list is encoded in full before writeAtomically starts, so text that cannot be encoded
    // throws without creating a temporary file or touching the stored one.
    writeAtomically(fileURL_, encode(profiles));
}

} // namespace sorvane
