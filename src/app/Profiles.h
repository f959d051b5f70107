#pragma once

#include "app/platform/Settings.h"
#include "core/pipeline/VoiceProfile.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// The voice profile every recording uses: the built-in Japanese profile, or one of the user's
/// `profiles.json` chosen in the tray menu and remembered as "profile-id" in the settings.
namespace sorvane::Profiles {

inline constexpr const char* profileIDKey = "profile-id";

/// What the user can choose from, and what is chosen.
struct Choices {
    /// The built-in profile first, then those of `profiles.json` in file order (without copies of
    /// the built-in one that differ from it only in their id).
    std::vector<VoiceProfile> profiles;
    /// Index into `profiles`.
    std::size_t chosen = 0;
    /// Why `profiles.json` or "profile-id" could not be used, in one line; nullopt when both could.
    std::optional<std::string> problem;
    /// Whether the problem is that profiles.json exists but cannot be read or decoded.
    bool fileUnusable = false;

    const VoiceProfile& chosenProfile() const { return profiles.at(chosen); }
};

/// Reads "profile-id" and `configFolder`/profiles.json (which is never created or changed here).
/// A file that cannot be read or decoded, or an id that names no profile, leaves the built-in
/// profile chosen and says why in `problem`. Never throws.
Choices load(const Settings& settings, const std::filesystem::path& configFolder);
/// The same from `Paths::configFolder()`.
Choices load(const Settings& settings);

/// The menu's text for a choice: "profile-id" of a stored profile, the empty text for the built-in
/// one (which has a new id at every launch and is chosen by removing the setting).
std::string choiceID(const Choices& choices, std::size_t index);

/// Remembers a choice by its `choiceID`: the empty text removes "profile-id".
void choose(Settings& settings, const std::string& choiceID);

} // namespace sorvane::Profiles
