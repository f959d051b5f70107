/*
 * Formats sway's binding line; toggleCommand quotes the path or throws.
 */
#include "ToggleShortcut.h"

namespace sorvane::ToggleShortcut {

std::string swayBindingLine(const std::filesystem::path& executable) {
    return "bindsym Ctrl+Shift+space exec " + toggleCommand(executable);
}

} // namespace sorvane::ToggleShortcut
