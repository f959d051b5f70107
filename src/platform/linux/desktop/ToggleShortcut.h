#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvane {

/// `sorvane toggle` as a shortcut of the desktop itself, for Wayland sessions, where no program
/// may grab a key for the whole desktop: which desktop this is, the command line to bind, and
/// GNOME's custom keyboard shortcuts (the place GNOME Settings edits under Keyboard → Custom
/// Shortcuts).
namespace ToggleShortcut {

/// The desktops `sorvane bind` knows how to help on.
enum class Desktop {
    gnome, ///< GNOME Shell: a custom keybinding of gnome-settings-daemon
    sway,  ///< sway: a bindsym line in its configuration, which is the user's to edit
    other, ///< no documented place: the user binds the command in the desktop's settings
};

/// The desktop from the environment: XDG_CURRENT_DESKTOP (a colon-separated list, e.g.
/// "ubuntu:GNOME") naming GNOME or sway, or SWAYSOCK set. `getenv` returns a variable's value.
Desktop detectDesktop(const std::function<std::optional<std::string>(const char*)>& getenv);

/// The shortcut as GNOME writes it.
inline constexpr std::string_view gnomeBinding = "<Primary><Shift>space";
/// The name the custom shortcut has in GNOME Settings.
inline constexpr std::string_view shortcutName = "Sorvane: start or stop dictation";
/// The settings path Sorvane's own custom keybinding lives at.
inline constexpr std::string_view gnomeKeybindingPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/sorvane-toggle/";

/// `executable` as one word of a POSIX shell command line (and of GLib's, which GNOME parses the
/// command with): as it is when it holds only letters, digits and `/._+-`, else in single quotes
/// with each single quote written '\''. Throws std::invalid_argument for a path that is not
/// absolute or holds a control character (no quoting makes a line feed safe in a configuration
/// line).
std::string quotedExecutable(const std::filesystem::path& executable);

/// "EXECUTABLE toggle", the executable quoted as above.
std::string toggleCommand(const std::filesystem::path& executable);

/// The line for sway's configuration: "bindsym Ctrl+Shift+space exec EXECUTABLE toggle".
std::string swayBindingLine(const std::filesystem::path& executable);

/// Why GNOME's keybinding could not be read or written.
class GnomeKeybindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What `bindInGnome` did.
struct GnomeBindResult {
    enum class Change {
        added,     ///< Sorvane's custom keybinding was made and added to the list
        updated,   ///< Sorvane's keybinding existed with another command: the command was set
        unchanged, ///< a custom keybinding already runs this command: nothing was written
    };
    Change change = Change::unchanged;
    /// The settings path of the keybinding that runs the command.
    std::string path;
    /// Its binding as stored (the user may have changed it in GNOME Settings).
    std::string binding;
};

/// Whether GNOME's media-keys schemas (gnome-settings-daemon) are installed.
bool gnomeSchemasInstalled();

/// Makes sure one custom keybinding of GNOME runs `command`: a keybinding that already runs it
/// (Sorvane's own, or one the user made) is left as it is; Sorvane's own at another command gets
/// the new command, its name and binding kept; otherwise Sorvane's own is written (name, command,
/// Ctrl+Shift+Space) and added to the list. The user's other custom keybindings are never
/// changed. Throws GnomeKeybindingError when the schemas are missing or a key cannot be written.
GnomeBindResult bindInGnome(const std::string& command);

} // namespace ToggleShortcut
} // namespace sorvane
