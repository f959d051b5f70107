/*
 * Holds what the desktops share: choosing the desktop from environment variables and building the
 * command to bind. toggleCommand appends its argument to quotedExecutable's result, so a path that
 * one refuses makes both throw.
 */
#include "ToggleShortcut.h"

#include <algorithm>
#include <stdexcept>

namespace sorvane::ToggleShortcut {

namespace {

// Explicit ASCII ranges do not depend on the locale; bytes of non-ASCII letters fail and lead to
// quoting.
bool isPlainPathCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '+' || c == '-';
}

} // namespace

Desktop detectDesktop(const std::function<std::optional<std::string>(const char*)>& getenv) {
    bool kde = false;
    if (const auto desktops = getenv("XDG_CURRENT_DESKTOP")) {
        std::size_t start = 0;
        while (start <= desktops->size()) {
            // Without a further colon, find gives npos, clipped to the size. "ubuntu:GNOME" gives
            // 0–6, then 7–12; start becomes 13 and the loop ends.
            const std::size_t end = std::min(desktops->find(':', start), desktops->size());
            std::string name = desktops->substr(start, end - start);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
                return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            });
            if (name == "gnome") {
                return Desktop::gnome;
            }
            if (name == "sway") {
                return Desktop::sway;
            }
            // Only remembered, because a later name or SWAYSOCK takes precedence.
            kde = kde || name == "kde";
            start = end + 1;
        }
    }
    if (const auto swaySocket = getenv("SWAYSOCK"); swaySocket && !swaySocket->empty()) {
        return Desktop::sway;
    }
    return kde ? Desktop::kde : Desktop::other;
}

std::string quotedExecutable(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    if (!executable.is_absolute()) {
        throw std::invalid_argument("the sorvane executable's path is not absolute: " + path);
    }
    if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        throw std::invalid_argument("the sorvane executable's path holds a control character");
    }
    if (std::all_of(path.begin(), path.end(), [](unsigned char c) { return isPlainPathCharacter(c); })) {
        return path;
    }
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string toggleCommand(const std::filesystem::path& executable) {
    return quotedExecutable(executable) + " toggle";
}

} // namespace sorvane::ToggleShortcut
