#pragma once

#include "app/HotkeySettings.h"
#include "app/platform/Settings.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// What the settings window tells the user about a hand-edited settings.ini it cannot fully read.
/// The file itself is never rewritten for it: a change in the window rewrites only its own line,
/// so lines the window does not understand stay as they were.
struct SettingsFileCheck {
    /// The 1-based numbers of the lines that are neither `key=value`, blank, a comment (# or ;)
    /// nor a [section]; a file that is not text (a NUL byte) counts as line 1.
    static std::vector<int> unreadableLines(std::string_view text);
    /// The keys whose values the program cannot use and so replaces by their defaults (the keys
    /// that are no key chord, say).
    static std::vector<std::string> unusableValues(const Settings& settings,
                                                   const HotkeySettings::KeyNameCheck& knownKeyName = {});
    /// The notice for the window; empty when the file is fine or missing.
    static std::string notice(const std::filesystem::path& file, const Settings& settings,
                              const HotkeySettings::KeyNameCheck& knownKeyName = {});
};

} // namespace sorvane
