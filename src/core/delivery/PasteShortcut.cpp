/*
 * Chooses the key chord that pastes into a window from the window's class name. The terminal
 * classes come from the caller, either as the built-in list or parsed from a comma-separated
 * setting. The choice first handles classes with a fixed answer, then asks whether the class is a
 * terminal, and last separates the terminals whose chord differs.
 */
#include "core/delivery/PasteShortcut.h"

#include "core/util/Text.h"

#include <algorithm>
#include <cctype>

namespace sorvane {

std::string_view describe(PasteShortcut shortcut) {
    switch (shortcut) {
    case PasteShortcut::controlV:
        return "Ctrl+V";
    case PasteShortcut::controlShiftV:
        return "Ctrl+Shift+V";
    case PasteShortcut::controlAltV:
        return "Ctrl+Alt+V";
    case PasteShortcut::shiftInsert:
        return "Shift+Insert";
    case PasteShortcut::none:
        return "none";
    }
    // Reached only by a value outside the enumerators, as the switch returns for each of them.
    return "Ctrl+V";
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Its mixed case is harmless because the lookups lowercase both sides.
const std::vector<std::string>& defaultTerminalWindowClasses() {
    static const std::vector<std::string> classes{"Gnome-terminal",
                                                  "kgx",
                                                  "konsole",
                                                  "Xfce4-terminal",
                                                  "Tilix",
                                                  "Terminator",
                                                  "Alacritty",
                                                  "kitty",
                                                  "org.wezfurlong.wezterm",
                                                  "foot",
                                                  "URxvt",
                                                  "Rxvt",
                                                  "XTerm",
                                                  "UXTerm",
                                                  "Lxterminal",
                                                  "Mate-terminal",
                                                  "qterminal",
                                                  "terminology",
                                                  "st-256color",
                                                  "St",
                                                  "Sakura",
                                                  "Guake",
                                                  "Tilda",
                                                  "Termite",
                                                  "Deepin-terminal",
                                                  "Cool-retro-term",
                                                  "Roxterm",
                                                  "mlterm"};
    return classes;
}

// Order and duplicates are kept. "kitty, ,foot," gives "kitty" and "foot": the blank item is
// dropped, and after the last comma nothing remains, so the loop stops.
std::vector<std::string> parseTerminalWindowClasses(std::string_view setting) {
    std::vector<std::string> classes;
    while (!setting.empty()) {
        const auto comma = setting.find(',');
        // Without a comma `find` returns npos, and substr(0, npos) takes the whole remainder as
        // the last item.
        const std::string_view item = text::trimmedBlanks(setting.substr(0, comma));
        if (!item.empty()) {
            classes.emplace_back(item);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        setting.remove_prefix(comma + 1);
    }
    return classes;
}

bool isTerminalWindowClass(const std::optional<std::string>& windowClass,
                           const std::vector<std::string>& terminalClasses) {
    if (!windowClass) {
        return false;
    }
    const std::string lower = text::asciiLowercase(*windowClass);
    // Whole names are compared, not prefixes: "St" matches "st" but not "st-256color", which is
    // why the default list has both.
    return std::any_of(terminalClasses.begin(), terminalClasses.end(),
                       [&](const std::string& c) { return text::asciiLowercase(c) == lower; });
}

PasteShortcut pasteShortcutForWindowClass(const std::optional<std::string>& windowClass,
                                          const std::vector<std::string>& terminalClasses) {
    // An unknown class is treated as an ordinary application.
    if (!windowClass) {
        return PasteShortcut::controlV;
    }
    const std::string lower = text::asciiLowercase(*windowClass);
    // These two are decided before the list is consulted, so adding "emacs" or "gvim" to the
    // setting changes nothing.
    if (lower == "emacs") {
        return PasteShortcut::shiftInsert;
    }
    if (lower == "gvim") {
        return PasteShortcut::none;
    }
    // Everything below applies to listed classes only. If the setting leaves out "XTerm", an xterm
    // window gets Ctrl+V here and never reaches its Shift+Insert case.
    if (!isTerminalWindowClass(windowClass, terminalClasses)) {
        return PasteShortcut::controlV;
    }
    if (lower == "xterm" || lower == "uxterm" || lower == "mlterm") {
        return PasteShortcut::shiftInsert;
    }
    if (lower == "urxvt" || lower == "rxvt") {
        return PasteShortcut::controlAltV;
    }
    // The default for a listed terminal, including names the user added: "kitty" ends here.
    return PasteShortcut::controlShiftV;
}

} // namespace sorvane
