#pragma once

#include "app/platform/Settings.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// A key with the modifiers held with it, as the user writes it in settings.ini: modifiers first
/// (Ctrl, Alt, Shift, Super, in that order), then the key's name, joined by '+':
/// "Ctrl+Shift+Space", "F19", "Ctrl+Alt+C". Key names are the X key symbol names ("space",
/// "Return", "F19", "c", "comma"), compared without regard to case; a single letter is written
/// in upper case, other names with their first letter raised ("Space").
struct HotkeyChord {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    std::string key;

    /// nullopt when the text names no key, names two, or holds an unknown modifier. "Control",
    /// "Win", "Meta" and "Mod4" are read as well; blanks around the parts are dropped.
    static std::optional<HotkeyChord> parse(std::string_view text);
    /// The canonical text, which `parse` reads back.
    std::string text() const;

    bool hasModifier() const { return control || alt || shift || super; }
    /// A key that types a character (a letter, a digit, punctuation, space) held with nothing
    /// but Shift: a global grab of it takes it from typing everywhere.
    bool typesText() const;

    friend bool operator==(const HotkeyChord& a, const HotkeyChord& b) { return a.text() == b.text(); }
};

/// The program's keys that the user can choose, their settings and their defaults. Pure apart
/// from reading the settings.
struct HotkeySettings {
    enum class Action {
        /// Starts and stops a recording; the stop pastes with Return ("carbon-hotkey").
        toggle,
        /// A tap starts and stops; the stop pastes without Return ("f19-hotkey").
        toggleWithoutReturn,
        /// Conversation mode on and off ("fn-long-press").
        conversation,
    };

    struct Definition {
        Action action;
        const char* settingKey; ///< "key-toggle", ...
        const char* defaultChord;
        const char* label; ///< Japanese, for the settings window
    };

    static const std::vector<Definition>& definitions();
    static const Definition& definition(Action action);

    /// Whether a key name names a key of the desktop (the platform knows its symbol names).
    using KeyNameCheck = std::function<bool(const std::string& keyName)>;

    /// The chord chosen for `action`: the setting when it holds a chord, else the default. A
    /// value that is not a chord, or names a key `knownKeyName` does not know, gives the default
    /// (and `invalidValue` says so, when given).
    static HotkeyChord chord(const Settings& settings, Action action, bool* invalidValue = nullptr,
                             const KeyNameCheck& knownKeyName = {});

    /// What the settings window warns about for `chord` (empty when nothing): a key that types
    /// text, or one that an input method uses (`inputMethodTriggers`, as parsed chords).
    static std::string warning(const HotkeyChord& chord, const std::vector<HotkeyChord>& inputMethodTriggers);

    /// The trigger keys in fcitx5's configuration file (`~/.config/fcitx5/config`, section
    /// [Hotkey/TriggerKeys], lines "0=Control+space").
    static std::vector<HotkeyChord> fcitx5TriggerKeys(std::string_view configText);
    /// The trigger keys in ibus's setting as `gsettings get org.freedesktop.ibus.general.hotkey
    /// triggers` prints it: "['<Super>space', '<Control>space']".
    static std::vector<HotkeyChord> ibusTriggerKeys(std::string_view gsettingsValue);
};

} // namespace sorvane
