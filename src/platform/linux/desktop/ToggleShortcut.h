#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// `sorvane toggle` as a shortcut of the desktop itself, for Wayland sessions, where no program
/// may grab a key for the whole desktop: which desktop this is, the command line to bind, GNOME's
/// custom keyboard shortcuts (the place GNOME Settings edits under Keyboard → Custom Shortcuts) and
/// KDE Plasma's command shortcuts (System Settings → Shortcuts → Add Command…: a desktop entry in
/// the user's applications folder whose launch action the global shortcut service, kglobalaccel,
/// runs on its key). Each desktop's part is in a file of its own (GnomeToggleShortcut.cpp,
/// KdeToggleShortcut.cpp, SwayToggleShortcut.cpp); ToggleShortcut.cpp holds what they share.
namespace ToggleShortcut {

/// The desktops `sorvane bind` knows how to help on.
enum class Desktop {
    gnome, ///< GNOME Shell: a custom keybinding of gnome-settings-daemon
    sway,  ///< sway: a bindsym line in its configuration, which is the user's to edit
    kde,   ///< KDE Plasma: a command shortcut of kglobalaccel
    other, ///< no documented place: the user binds the command in the desktop's settings
};

/// The desktop from the environment: XDG_CURRENT_DESKTOP (a colon-separated list, e.g.
/// "ubuntu:GNOME") naming GNOME or sway, else SWAYSOCK set (sway, also where XDG_CURRENT_DESKTOP
/// says KDE for the KDE look of Qt programs), else XDG_CURRENT_DESKTOP naming KDE. `getenv`
/// returns a variable's value.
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

/// The binding of a GNOME custom keybinding that runs `command` ("" when none, or when the
/// schemas are missing). Reads only.
std::string gnomeBindingFor(const std::string& command);

// KDE Plasma.

/// The desktop entry's file name, in the user's applications folder; also the name kglobalaccel
/// knows the shortcut's component by.
inline constexpr std::string_view kdeDesktopFileName = "sorvane-toggle.desktop";
/// The action kglobalaccel gives a desktop entry for launching it.
inline constexpr std::string_view kdeLaunchAction = "_launch";
/// Ctrl+Shift+Space as Qt writes a key (Qt::CTRL | Qt::SHIFT | Qt::Key_Space), the form
/// kglobalaccel stores and answers with.
inline constexpr int kdeShortcutKey = 0x04000000 | 0x02000000 | 0x20;

/// `key` (a Qt key with its modifiers, as kglobalaccel has it) as KDE writes it, e.g.
/// "Ctrl+Shift+Space", "Meta+D", "Alt+F5".
std::string kdeKeyText(int key);

/// `$XDG_DATA_HOME/applications` (default `~/.local/share/applications`), where System Settings
/// writes command shortcuts. Empty when neither XDG_DATA_HOME (absolute) nor HOME is set.
std::filesystem::path
kdeApplicationsFolder(const std::function<std::optional<std::string>(const char*)>& getenv);

/// The desktop entry of Sorvane's command shortcut, as System Settings writes one: Type, Name,
/// Exec, NoDisplay, StartupNotify and X-KDE-GlobalAccel-CommandShortcut. Exec is
/// toggleCommand(executable) with its backslashes doubled (the value's escape): Plasma splits it
/// as a shell would (Plasma 5's kglobalaccel with KShell, Plasma 6 through KIO), and shell quotes
/// keep the path one word on both, where the double quotes of the desktop entry rules do not
/// (Plasma 5 undoes no backslash escape inside them). Throws std::invalid_argument for a path
/// quotedExecutable refuses or one holding a '%' (Plasma 5 does not undo "%%", Plasma 6 does).
std::string kdeDesktopEntry(const std::filesystem::path& executable);

/// kglobalaccel is not on the session bus (not a Plasma session, or the service has not started).
class KdeShortcutsUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// kglobalaccel answered with an error, or the desktop entry could not be written.
class KdeShortcutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An action kglobalaccel knows, as it names it.
struct KdeAction {
    std::string component;         ///< e.g. "kwin", "sorvane-toggle.desktop"
    std::string componentFriendly; ///< e.g. "KWin"
    std::string action;            ///< e.g. "Expose", "_launch"
    std::string actionFriendly;    ///< e.g. "Toggle Present Windows (Current desktop)"
};

/// What `bindInKde` needs of kglobalaccel (org.kde.kglobalaccel, /kglobalaccel on the session
/// bus); each call throws KdeShortcutError when the service answers with an error.
class KGlobalAccel {
public:
    virtual ~KGlobalAccel() = default;
    /// Whether a component of that name exists.
    virtual bool hasComponent(const std::string& component) = 0;
    /// Makes the service read the desktop entry `component` (a file name in the applications
    /// folder) and make a component of it with its launch action, the way System Settings adds a
    /// command: an action of no name registered, then unregistered.
    virtual void loadDesktopEntry(const std::string& component, const std::string& friendlyName) = 0;
    /// The keys of an action (each a Qt key; the first of each key sequence).
    virtual std::vector<int> shortcutKeys(const KdeAction& action) = 0;
    /// Sets the keys of an action of another program, as System Settings does.
    virtual void setShortcutKeys(const KdeAction& action, const std::vector<int>& keys) = 0;
    /// The actions `key` triggers.
    virtual std::vector<KdeAction> actionsForKey(int key) = 0;
};

/// kglobalaccel on the session bus. Throws KdeShortcutsUnavailable when there is no session bus
/// or no owner of org.kde.kglobalaccel (the service is never started by this call).
std::unique_ptr<KGlobalAccel> connectToKGlobalAccel();

/// What `bindInKde` did.
struct KdeBindResult {
    enum class Change {
        added,     ///< the desktop entry was written and its shortcut set
        updated,   ///< Sorvane's entry pointed at another command: its Exec was rewritten
        unchanged, ///< an entry (Sorvane's or the user's) runs it with a key: nothing was written
        keyTaken,  ///< the entry is there but Ctrl+Shift+Space belongs to another action, left to it
    };
    Change change = Change::unchanged;
    /// The desktop entry.
    std::filesystem::path desktopFile;
    /// The keys the shortcut has now, as KDE writes them (empty when none).
    std::vector<std::string> keys;
    /// keyTaken: the action that has Ctrl+Shift+Space.
    std::optional<KdeAction> keyOwner;
};

/// The action of Sorvane's command shortcut.
KdeAction kdeToggleAction();

/// Makes sure KDE Plasma runs `executable` toggle on a global key: a command shortcut the user
/// made for it in System Settings (Exec splitting into those words, with a key) is left as the
/// one, with nothing written; else writes Sorvane's desktop entry (a file of that name that
/// Sorvane did not write is never replaced), has kglobalaccel load it,
/// and gives its launch action Ctrl+Shift+Space unless it already has a key (the user may have
/// chosen another in System Settings) or another action has that key (which is left to it). Run
/// again, it writes nothing. Throws std::invalid_argument for a path no desktop entry can hold,
/// KdeShortcutError when the entry cannot be written or the service refuses.
KdeBindResult bindInKde(const std::filesystem::path& executable,
                        const std::filesystem::path& applicationsFolder, KGlobalAccel& accel);

/// The keys of the command shortcut that runs `executable` toggle: Sorvane's desktop entry in
/// `applicationsFolder`, else one the user made there (empty when there is none with a key).
/// Reads only.
std::vector<std::string> kdeKeysFor(const std::filesystem::path& executable,
                                    const std::filesystem::path& applicationsFolder, KGlobalAccel& accel);

} // namespace ToggleShortcut
} // namespace sorvane
