#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvane {

/// Start at login, the XDG way: the desktop session starts Sorvane while an autostart entry
/// `$XDG_CONFIG_HOME/autostart/sorvane.desktop` (default `~/.config/autostart`) exists. The entry
/// is a copy of the application's own desktop entry whose Exec (and TryExec) point at the
/// `sorvane` that belongs to the running program, marked `X-GNOME-Autostart-enabled=true`.
///
/// Writes replace the file atomically (a temporary file in the same folder, then rename; a
/// symbolic link there is replaced, never written through); removal unlinks it. Failures are
/// logged and reported by the return value, never thrown. The file is read anew on every call,
/// so changes made by the user or the desktop's session settings are seen.
class AutostartEntry {
public:
    /// `fileURL`: where the autostart entry lives; `executable`: the `sorvane` it starts.
    AutostartEntry(std::filesystem::path fileURL, std::filesystem::path executable);

    /// `$XDG_CONFIG_HOME/autostart/sorvane.desktop` (default `~/.config/autostart/...`).
    static std::filesystem::path standardFileURL();

    /// The `sorvane` of this installation, found from the running program (/proc/self/exe) by
    /// executableFor().
    static std::filesystem::path installedExecutable();

    /// The `sorvane` that belongs to the full program at `fullProgram`: the one beside it (the
    /// build folder), else `../../bin/sorvane` (the installed layout, where the full program is in
    /// `libexec/sorvane/`); "sorvane" (looked up in PATH at login) when neither is an executable.
    static std::filesystem::path executableFor(const std::filesystem::path& fullProgram);

    /// The application's desktop entry, as installed in `share/applications`.
    static std::string_view applicationDesktopEntry();

    /// `desktopEntry` made into an autostart entry: Exec and TryExec name `executable` (quoted and
    /// escaped as desktop entries require, so no character of the path can add an argument or a
    /// field code), Hidden and X-GNOME-Autostart-enabled lines are dropped and
    /// `X-GNOME-Autostart-enabled=true` ends the [Desktop Entry] group. Throws
    /// std::invalid_argument for a path that an autostart entry cannot start (empty, not UTF-8,
    /// control characters, '%').
    static std::string autostartText(std::string_view desktopEntry, const std::filesystem::path& executable);

    /// Whether the session starts Sorvane at login: the file is there (a regular file, possibly
    /// through a symbolic link) and does not switch itself off with `Hidden=true` or
    /// `X-GNOME-Autostart-enabled=false`, as session settings mark an entry the user turned off.
    bool isEnabled() const;

    /// Writes the autostart entry (true) or removes it (false); removing a missing entry
    /// succeeds. Logs the outcome; returns false when the file could not be changed.
    bool setEnabled(bool enabled);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::filesystem::path& executable() const { return executable_; }

private:
    std::filesystem::path fileURL_;
    std::filesystem::path executable_;
};

} // namespace sorvane
