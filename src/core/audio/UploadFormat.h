#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sorvane {

/// How a recording is encoded, and so how its file and its upload are named.
enum class UploadFormat {
    m4a,  ///< AAC-LC in an MPEG-4 audio file: the default
    flac, ///< lossless FLAC
    opus, ///< Opus in an Ogg file: the smallest upload
};

/// The names one format goes by.
struct UploadFormatNames {
    std::string_view setting;       ///< the value of the setting upload-format: "m4a", "flac", "opus"
    std::string_view fileExtension; ///< of the recording file: ".m4a", ".flac", ".ogg"
    std::string_view uploadName;    ///< the multipart file name: "audio.m4a", "audio.flac", "audio.ogg"
    std::string_view contentType;   ///< the multipart part's type: "audio/m4a", "audio/flac", "audio/ogg"
};

const UploadFormatNames& namesOf(UploadFormat format);

/// The format a setting value names (exact, lower case); nullopt for any other value.
std::optional<UploadFormat> uploadFormatNamed(std::string_view setting);

/// The format a file's extension says (".flac"; ".ogg" or ".opus"), case-insensitively; m4a for
/// every other name, so a file of any other name is sent as a recording always was.
UploadFormat uploadFormatOfFile(const std::filesystem::path& file);

/// Whether a file's name ends as a recording of one of the formats does (".m4a", ".flac", ".ogg").
bool isRecordingFileName(const std::filesystem::path& file);

} // namespace sorvane
