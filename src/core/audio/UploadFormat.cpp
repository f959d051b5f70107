/*
 * Maps each upload format to its names and back, from a setting value or a file name. Both lookups
 * by name go through namesOf, so the table holds the strings they compare, while
 * uploadFormatOfFile tests its own literals and accepts more spellings.
 */
#include "core/audio/UploadFormat.h"

#include <algorithm>
#include <array>
#include <string>

namespace sorvane {

namespace {

// Rows are picked by fixed index in namesOf, so reordering them means changing that switch too.
constexpr std::array<UploadFormatNames, 3> names = {{
    {"m4a", ".m4a", "audio.m4a", "audio/m4a"},
    {"flac", ".flac", "audio.flac", "audio/flac"},
    {"opus", ".ogg", "audio.ogg", "audio/ogg"},
}};

constexpr std::array<UploadFormat, 3> formats = {UploadFormat::m4a, UploadFormat::flac, UploadFormat::opus};

} // namespace

const UploadFormatNames& namesOf(UploadFormat format) {
    switch (format) {
    case UploadFormat::m4a:
        return names[0];
    case UploadFormat::flac:
        return names[1];
    case UploadFormat::opus:
        return names[2];
    }
    return names[0];
}

std::optional<UploadFormat> uploadFormatNamed(std::string_view setting) {
    for (const UploadFormat format : formats) {
        if (namesOf(format).setting == setting) {
            return format;
        }
    }
    return std::nullopt;
}

UploadFormat uploadFormatOfFile(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    // Only A to Z are folded, whatever the locale: ".FLAC" becomes ".flac".
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (extension == ".flac") {
        return UploadFormat::flac;
    }
    if (extension == ".ogg" || extension == ".opus") {
        return UploadFormat::opus;
    }
    return UploadFormat::m4a;
}

// Stricter than uploadFormatOfFile: the comparison is case-sensitive and ".opus" does not match,
// so "a.M4A" and "a.opus" give false.
bool isRecordingFileName(const std::filesystem::path& file) {
    const std::filesystem::path extension = file.extension();
    for (const UploadFormat format : {UploadFormat::m4a, UploadFormat::flac, UploadFormat::opus}) {
        if (extension == namesOf(format).fileExtension) {
            return true;
        }
    }
    return false;
}

} // namespace sorvane
