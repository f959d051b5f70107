#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// The key chord that pastes the CLIPBOARD in a window.
enum class PasteShortcut {
    controlV,      ///< ordinary applications
    controlShiftV, ///< terminal emulators, where Ctrl+V types a literal ^V
    controlAltV,   ///< rxvt-unicode (Ctrl+Meta+V pastes the CLIPBOARD since 9.20)
    shiftInsert,   ///< xterm: the only default paste key; it inserts the PRIMARY selection
    none,          ///< gvim: no key pastes in every mode (Ctrl+V quotes the next key, and
                   ///< Shift+Insert is typed as the text "<S-Insert>" in Insert mode)
};

/// "Ctrl+V", "Ctrl+Shift+V", "Ctrl+Alt+V", "Shift+Insert", "none".
std::string_view describe(PasteShortcut shortcut);

/// The WM_CLASS class names of common terminal emulators: the default of the setting
/// `terminal-window-classes`.
const std::vector<std::string>& defaultTerminalWindowClasses();

/// Parses the setting's value: comma-separated class names, blanks around them dropped; an empty
/// value gives no class.
std::vector<std::string> parseTerminalWindowClasses(std::string_view setting);

/// Whether `windowClass` is one of `terminalClasses` (compared without regard to ASCII case).
bool isTerminalWindowClass(const std::optional<std::string>& windowClass,
                           const std::vector<std::string>& terminalClasses);

/// The paste chord for a window of class `windowClass`: Ctrl+V unless the class is one of
/// `terminalClasses` (compared without regard to ASCII case); terminal classes get Ctrl+Shift+V,
/// except xterm and mlterm (Shift+Insert) and rxvt-unicode (Ctrl+Alt+V), whose defaults differ.
/// Emacs gets Shift+Insert whatever the list says (Ctrl+V scrolls there); gvim gets none.
PasteShortcut pasteShortcutForWindowClass(const std::optional<std::string>& windowClass,
                                          const std::vector<std::string>& terminalClasses);

} // namespace sorvane
