/*
 * Converts key chords between text and struct form, and finds the chord in force for each action
 * the user can set. Settings values, built-in defaults and the trigger keys of fcitx5 and ibus all
 * go through the same parser, so chords from different sources can be compared by their canonical
 * text. The lookup falls back to the default when a setting cannot be used, and the warning checks
 * a chord against triggers that the caller has already extracted. Apart from two constant tables
 * built on first use, nothing is kept between calls.
 */
#include "app/HotkeySettings.h"

#include "core/util/Text.h"

#include <algorithm>
#include <stdexcept>

namespace sorvane {

namespace {

bool isKeyNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// The key name as written: one letter in upper case, other names with the first letter raised.
std::string displayName(std::string_view name) {
    std::string out(name);
    if (!out.empty() && out.front() >= 'a' && out.front() <= 'z') {
        out.front() = static_cast<char>(out.front() - 'a' + 'A');
    }
    return out;
}

/// X key symbol names of keys that type a character on common layouts (besides letters and digits).
bool isTextKeyName(const std::string& lower) {
    // Entries are in lower case because typesText() lowercases the name before asking. Names of
    // one character need no entry: it catches those by their length.
    static const std::vector<std::string> names{
        "space",      "minus",      "equal",    "bracketleft", "bracketright", "backslash", "semicolon",
        "apostrophe", "grave",      "comma",    "period",      "slash",        "less",      "plus",
        "asterisk",   "underscore", "colon",    "at",          "numbersign",   "yen",       "asciicircum",
        "asciitilde", "exclam",     "quotedbl", "dollar",      "percent",      "ampersand", "parenleft",
        "parenright", "question",   "bar"};
    return std::find(names.begin(), names.end(), lower) != names.end();
}

} // namespace

std::optional<HotkeyChord> HotkeyChord::parse(std::string_view text) {
    HotkeyChord chord;
    // The parameter hides the plain name, but lookup before :: considers only namespaces and
    // types, so text:: still reaches the helpers.
    text = text::trimmedBlanks(text);
    if (text.empty()) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t plus = text.find('+');
        // Without a further '+', substr(0, npos) takes the whole rest as the last part. "Ctrl++"
        // splits into "Ctrl" and two empty parts and is refused below, so the plus key has to be
        // written as "plus".
        parts.push_back(text::trimmedBlanks(text.substr(0, plus)));
        if (plus == std::string_view::npos) {
            break;
        }
        text.remove_prefix(plus + 1);
    }
    // Every part but the last must be a modifier: "A+B" fails at "A". Order and repetition do not
    // matter, as each one only sets a flag.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string modifier = text::asciiLowercase(parts[i]);
        if (modifier == "ctrl" || modifier == "control") {
            chord.control = true;
        } else if (modifier == "alt") {
            chord.alt = true;
        } else if (modifier == "shift") {
            chord.shift = true;
        } else if (modifier == "super" || modifier == "win" || modifier == "meta" || modifier == "mod4") {
            chord.super = true;
        } else {
            return std::nullopt;
        }
    }
    const std::string_view key = parts.back();
    // A trailing '+' leaves an empty key, which ends here, as does a name with a character such as
    // '<' or '-'.
    if (key.empty() || !std::all_of(key.begin(), key.end(), isKeyNameCharacter)) {
        return std::nullopt;
    }
    const std::string lower = text::asciiLowercase(key);
    if (lower == "ctrl" || lower == "control" || lower == "alt" || lower == "shift" || lower == "super" ||
        lower == "win" || lower == "meta" || lower == "mod4") {
        return std::nullopt; // a modifier alone is no key
    }
    chord.key = displayName(key);
    return chord;
}

std::string HotkeyChord::text() const {
    std::string out;
    // The fixed order makes the text canonical: "shift+ctrl+a" comes back as "Ctrl+Shift+A".
    // operator== compares these texts, so a change here also changes which chords count as equal.
    for (const auto& [held, name] : {std::pair{control, "Ctrl"}, std::pair{alt, "Alt"},
                                     std::pair{shift, "Shift"}, std::pair{super, "Super"}}) {
        if (held) {
            out += name;
            out += '+';
        }
    }
    return out + displayName(key);
}

bool HotkeyChord::typesText() const {
    // Shift is left out on purpose: Shift+A still types a letter, while Ctrl+A does not.
    if (control || alt || super) {
        return false;
    }
    const std::string lower = text::asciiLowercase(key);
    return lower.size() == 1 || isTextKeyName(lower);
}

const std::vector<HotkeySettings::Definition>& HotkeySettings::definitions() {
    // Each default must be a chord that parse() accepts, because chord() dereferences the result
    // unchecked. Each Action needs a row as well, or definition() throws for it.
    static const std::vector<Definition> all{
        {Action::toggle, "key-toggle", "Ctrl+Shift+Space", "録音の開始/停止（停止後に Return）"},
        {Action::toggleWithoutReturn, "key-toggle-without-return", "F19", "録音の開始/停止（Return なし）"},
        {Action::conversation, "key-conversation", "Ctrl+Alt+C", "会話モードの切り替え"},
    };
    return all;
}

const HotkeySettings::Definition& HotkeySettings::definition(Action action) {
    for (const Definition& d : definitions()) {
        if (d.action == action) {
            return d;
        }
    }
    throw std::invalid_argument("unknown hotkey action");
}

HotkeyChord HotkeySettings::chord(const Settings& settings, Action action, bool* invalidValue,
                                  const KeyNameCheck& knownKeyName) {
    const Definition& d = definition(action);
    if (invalidValue) {
        *invalidValue = false;
    }
    if (const std::optional<std::string> value = settings.stringValue(d.settingKey)) {
        // An empty knownKeyName accepts any well-formed name. With a check given, "Ctrl+Foo"
        // parses but is still refused when the check does not know "Foo".
        if (std::optional<HotkeyChord> chosen = HotkeyChord::parse(*value);
            chosen && (!knownKeyName || knownKeyName(chosen->key))) {
            return *chosen;
        }
        // Reached only when a value is present but unusable; a missing setting gives the default
        // without raising the flag.
        if (invalidValue) {
            *invalidValue = true;
        }
    }
    return *HotkeyChord::parse(d.defaultChord);
}

std::string HotkeySettings::warning(const HotkeyChord& chord,
                                    const std::vector<HotkeyChord>& inputMethodTriggers) {
    // Tested before the typing check, so a chord that meets both conditions, such as Shift+Space
    // used as a trigger, gets the input method message.
    if (std::find(inputMethodTriggers.begin(), inputMethodTriggers.end(), chord) !=
        inputMethodTriggers.end()) {
        return chord.text() + " は入力メソッドの切り替えキーです。日本語入力を切り替えられなくなります。";
    }
    if (chord.typesText()) {
        return chord.text() + " は文字を入力するキーです。どのアプリでもこの文字を入力できなくなります。";
    }
    return {};
}

std::vector<HotkeyChord> HotkeySettings::fcitx5TriggerKeys(std::string_view configText) {
    std::vector<HotkeyChord> keys;
    bool inSection = false;
    while (!configText.empty()) {
        const std::size_t lf = configText.find('\n');
        std::string_view line = text::trimmedBlanks(configText.substr(0, lf));
        // The last line may lack a newline; the view is then emptied, which ends the loop.
        configText = lf == std::string_view::npos ? std::string_view() : configText.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with("[")) {
            // Any header switches the state, so entries count only between the wanted header and
            // the next one.
            inSection = line == "[Hotkey/TriggerKeys]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inSection || equals == std::string_view::npos) {
            continue;
        }
        // Only the part after the first '=' is parsed: "0=Control+space" yields Ctrl+Space. A
        // value that is no chord is skipped and the remaining lines are still read.
        if (std::optional<HotkeyChord> chord = HotkeyChord::parse(line.substr(equals + 1))) {
            keys.push_back(*chord);
        }
    }
    return keys;
}

std::vector<HotkeyChord> HotkeySettings::ibusTriggerKeys(std::string_view gsettingsValue) {
    std::vector<HotkeyChord> keys;
    while (true) {
        const std::size_t open = gsettingsValue.find('\'');
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = gsettingsValue.find('\'', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        std::string_view accelerator = gsettingsValue.substr(open + 1, close - open - 1);
        // Dropping everything through the closing quote makes the next search start at the
        // following item's opening quote. The accelerator view stays valid, since only the view
        // moves and not the characters.
        gsettingsValue.remove_prefix(close + 1);
        // "<Control><Shift>space" → "Control+Shift+space"
        std::string text;
        while (accelerator.starts_with("<")) {
            const std::size_t end = accelerator.find('>');
            // An unclosed '<' stays in the text, where parse() refuses it as a key name character.
            if (end == std::string_view::npos) {
                break;
            }
            text += std::string(accelerator.substr(1, end - 1)) + "+";
            accelerator.remove_prefix(end + 1);
        }
        text += std::string(accelerator);
        // Modifiers that parse() does not know make it leave out the whole accelerator, not just
        // that modifier.
        if (std::optional<HotkeyChord> chord = HotkeyChord::parse(text)) {
            keys.push_back(*chord);
        }
    }
    return keys;
}

} // namespace sorvane
