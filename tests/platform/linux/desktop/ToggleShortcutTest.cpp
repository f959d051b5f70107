#include "platform/linux/desktop/ToggleShortcut.h"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>

namespace sorvane {
namespace {

using ToggleShortcut::Desktop;

TEST(ToggleShortcutTest, TheDesktopComesFromXdgCurrentDesktopThenSwaysSocket) {
    struct Case {
        std::map<std::string, std::string> environment;
        Desktop desktop;
    };
    const std::vector<Case> cases = {
        {{{"XDG_CURRENT_DESKTOP", "GNOME"}}, Desktop::gnome},
        {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, Desktop::gnome},
        {{{"XDG_CURRENT_DESKTOP", "gnome"}}, Desktop::gnome},
        {{{"XDG_CURRENT_DESKTOP", "GNOME-Flashback:GNOME"}}, Desktop::gnome},
        {{{"XDG_CURRENT_DESKTOP", "sway"}}, Desktop::sway},
        {{{"XDG_CURRENT_DESKTOP", "KDE"}}, Desktop::other},
        {{{"XDG_CURRENT_DESKTOP", "KDE"}, {"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, Desktop::sway},
        {{{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, Desktop::sway},
        {{{"SWAYSOCK", ""}}, Desktop::other},
        {{{"XDG_CURRENT_DESKTOP", "GNOMEish"}}, Desktop::other},
        {{}, Desktop::other},
    };
    for (const Case& c : cases) {
        const auto getenv = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        std::string described;
        for (const auto& [name, value] : c.environment) {
            described += name + "=" + value + " ";
        }
        EXPECT_EQ(ToggleShortcut::detectDesktop(getenv), c.desktop) << described;
    }
}

TEST(ToggleShortcutTest, TheExecutableIsQuotedOnlyWhenAShellWouldSplitIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/sorvane", "/usr/bin/sorvane"},
        {"/opt/sorvane-0.1_x86+64/bin/sorvane", "/opt/sorvane-0.1_x86+64/bin/sorvane"},
        {"/home/u/My Apps/sorvane", "'/home/u/My Apps/sorvane'"},
        {"/home/u/it's/sorvane", "'/home/u/it'\\''s/sorvane'"},
        {"/tmp/$(reboot)/sorvane", "'/tmp/$(reboot)/sorvane'"},
        {"/tmp/a;b|c&d`e`/sorvane", "'/tmp/a;b|c&d`e`/sorvane'"},
        {"/home/u/音声/sorvane", "'/home/u/音声/sorvane'"},
    };
    for (const auto& [path, quoted] : cases) {
        EXPECT_EQ(ToggleShortcut::quotedExecutable(path), quoted) << path;
    }
    EXPECT_EQ(ToggleShortcut::toggleCommand("/usr/bin/sorvane"), "/usr/bin/sorvane toggle");
    EXPECT_EQ(ToggleShortcut::swayBindingLine("/usr/bin/sorvane"),
              "bindsym Ctrl+Shift+space exec /usr/bin/sorvane toggle");
}

TEST(ToggleShortcutTest, PathsNoCommandLineCanHoldAreRefused) {
    for (const std::string path : {"sorvane", "bin/sorvane", "", "/tmp/a\nb/sorvane", "/tmp/a\tb/sorvane"}) {
        EXPECT_THROW(ToggleShortcut::quotedExecutable(path), std::invalid_argument) << path;
    }
}

} // namespace
} // namespace sorvane
