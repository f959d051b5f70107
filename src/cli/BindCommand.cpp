/*
 * Gives the toggle command a global key through whichever desktop is running, or tells the user
 * how to do it by hand. An X11 session ends the work early; otherwise the command text is built
 * first, and the detected desktop then decides between writing a shortcut (GNOME, KDE), printing a
 * configuration line (sway) and printing instructions. Branches that succeed meet at one final
 * flush of stdout, while the others return exitFailure after explaining themselves on stderr.
 * ToggleShortcut does the real changes; the code here picks the branch, words the outcome and maps
 * it to an exit code.
 */
#include "cli/Commands.h"
#include "platform/linux/desktop/AutostartEntry.h"
#include "platform/linux/desktop/ToggleShortcut.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvane::cli {

namespace {

void printBindUsage(std::FILE* out) {
    std::fprintf(out, "Usage: sorvane bind\n"
                      "\n"
                      "Sets up Ctrl+Shift+Space to run 'sorvane toggle' in the desktop's own keyboard\n"
                      "shortcuts, for Wayland sessions, where Sorvane cannot take the key itself:\n"
                      "  GNOME  adds a custom shortcut (Settings > Keyboard > Custom Shortcuts); run\n"
                      "         again, it finds its shortcut and changes nothing; the other custom\n"
                      "         shortcuts are left alone.\n"
                      "  KDE    adds a command shortcut (System Settings > Shortcuts, \"Sorvane: start\n"
                      "         or stop dictation\"): a desktop entry in ~/.local/share/applications\n"
                      "         and its key in KDE's global shortcut service; run again, it changes\n"
                      "         nothing. A key another action has is left to it. Without the service\n"
                      "         (kglobalaccel) it prints the steps for System Settings instead.\n"
                      "  sway   prints the bindsym line to add to the sway configuration (on stdout,\n"
                      "         the explanation on stderr).\n"
                      "  other  says which command to bind in the desktop's keyboard settings.\n"
                      "On an X11 session Sorvane takes the key itself and nothing is changed.\n"
                      "\n"
                      "Options:\n"
                      "  -h, --help   show this help\n"
                      "\n"
                      "Exit status: 0 the shortcut is set up (or, on sway, its line printed; on X11,\n"
                      "not needed), 1 it must be bound by hand or could not be written, 2 usage error.\n");
}

// Tells an unset variable (nullopt) from one set to an empty string. It is also handed to
// ToggleShortcut as the lookup function for finding the desktop and the applications folder, so
// both read the environment the same way.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Once XDG_SESSION_TYPE is set it decides alone, even with an empty value: "wayland" together with
// DISPLAY=:0 gives false. The display variables count only when it is unset.
bool isX11Session() {
    const auto type = environmentValue("XDG_SESSION_TYPE");
    if (type) {
        return *type == "x11";
    }
    // A Wayland session often sets DISPLAY too, for X programs running inside it, so DISPLAY
    // proves X11 only when WAYLAND_DISPLAY is absent.
    return !environmentValue("WAYLAND_DISPLAY") && environmentValue("DISPLAY").has_value();
}

// Pass `why` without a closing full stop, since the format adds one. This only prints; the caller
// still has to return exitFailure.
void printByHand(const std::string& command, const char* why) {
    std::fprintf(stderr,
                 "sorvane bind: %s.\n"
                 "Bind Ctrl+Shift+Space (or a key of your choice) to this command in the desktop's keyboard\n"
                 "shortcut settings:\n"
                 "\n"
                 "    %s\n",
                 why, command.c_str());
}

/// The steps in System Settings, for Plasma 5.27 and Plasma 6.
void printKdeByHand(const std::string& command, const std::string& why) {
    // Both texts go in through %s, so a percent sign in a path or an error message is printed as
    // it is and not read as a format.
    std::fprintf(
        stderr,
        "sorvane bind: %s.\n"
        "Add the shortcut in System Settings:\n"
        "  Plasma 5.27: Shortcuts > Shortcuts, \"Add New\" > \"Command or Script…\" below the list;\n"
        "  Plasma 6:    Keyboard > Shortcuts, \"Add New\" > \"Command or Script…\" above the list;\n"
        "then enter this command, give it Ctrl+Shift+Space (\"Add custom shortcut\") and press Apply:\n"
        "\n"
        "    %s\n",
        why.c_str(), command.c_str());
}

/// A name another program gave kglobalaccel, safe to print: control characters as '?'.
std::string printable(std::string name) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xE3 would be negative, compare
    // as below 0x20 and turn every Japanese name into question marks. With it, "a\nb" becomes
    // "a?b" and other scripts stay intact.
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return name;
}

// The separator depends on whether text has been collected yet: {"A", "B"} gives "A, B", one key
// stands alone and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) {
        text += (text.empty() ? "" : ", ") + key;
    }
    return text;
}

// Finds the applications folder, then connects to the shortcut service, and only then asks
// ToggleShortcut to bind, so a missing folder or service ends in manual steps before binding is
// attempted. On success it leaves its message in stdout's buffer for bindCommand to flush.
int bindInKde(const std::filesystem::path& executable, const std::string& command) {
    const std::filesystem::path folder = ToggleShortcut::kdeApplicationsFolder(environmentValue);
    if (folder.empty()) {
        printKdeByHand(command, "neither XDG_DATA_HOME nor HOME is set, so there is no applications folder");
        return exitFailure;
    }
    // Declared outside the try block because the connection has to stay open for the bind call
    // further down.
    std::unique_ptr<ToggleShortcut::KGlobalAccel> accel;
    try {
        accel = ToggleShortcut::connectToKGlobalAccel();
    } catch (const ToggleShortcut::KdeShortcutsUnavailable& error) {
        printKdeByHand(command, std::string(error.what()) + ", so Sorvane cannot add the shortcut itself");
        return exitFailure;
    }
    ToggleShortcut::KdeBindResult result;
    // std::invalid_argument is itself a std::exception, so its handler must stay first; in the
    // other order the hint about the program's path would never be printed.
    try {
        result = ToggleShortcut::bindInKde(executable, folder, *accel);
    } catch (const std::invalid_argument& error) {
        printKdeByHand(command,
                       std::string("the program's path cannot be written as a KDE command shortcut (") +
                           error.what() + ")");
        return exitFailure;
    } catch (const std::exception& error) {
        printKdeByHand(command, error.what());
        return exitFailure;
    }
    // The copy guarantees a null-terminated text, which %s needs.
    const std::string name(ToggleShortcut::shortcutName);
    switch (result.change) {
    case ToggleShortcut::KdeBindResult::Change::added:
        std::printf("Added the KDE Plasma global shortcut %s to run: %s\n"
                    "It is listed in System Settings > Shortcuts as \"%s\" (desktop entry %s).\n",
                    joined(result.keys).c_str(), command.c_str(), name.c_str(), result.desktopFile.c_str());
        break;
    case ToggleShortcut::KdeBindResult::Change::updated:
        std::printf("Updated Sorvane's KDE Plasma shortcut %s to run: %s\n"
                    "(If the key still starts the former program, log out and in again: Plasma 5 reads a\n"
                    "changed command at its next start.)\n",
                    joined(result.keys).c_str(), command.c_str());
        break;
    case ToggleShortcut::KdeBindResult::Change::unchanged:
        std::printf("A KDE Plasma global shortcut (%s) already runs: %s\nNothing was changed.\n",
                    joined(result.keys).c_str(), command.c_str());
        break;
    case ToggleShortcut::KdeBindResult::Change::keyTaken: {
        // Dereferenced without a check: a keyTaken result has to carry the action that owns the
        // key.
        const ToggleShortcut::KdeAction& owner = *result.keyOwner;
        // Friendly names are preferred, and the plain identifiers stand in when those are empty.
        // The strings returned by printable are temporaries that live until fprintf returns, so
        // their c_str() pointers hold for this call but must not be kept.
        std::fprintf(
            stderr,
            "sorvane bind: %s is already the KDE Plasma shortcut of \"%s\" (%s), which was left as it\n"
            "is. Sorvane's command shortcut \"%s\" was added without a key: give it one in System\n"
            "Settings (Plasma 5.27: Shortcuts > Shortcuts; Plasma 6: Keyboard > Shortcuts). It runs:\n"
            "\n"
            "    %s\n",
            ToggleShortcut::kdeKeyText(ToggleShortcut::kdeShortcutKey).c_str(),
            printable(owner.actionFriendly.empty() ? owner.action : owner.actionFriendly).c_str(),
            printable(owner.componentFriendly.empty() ? owner.component : owner.componentFriendly).c_str(),
            name.c_str(), command.c_str());
        // The shortcut now exists but no key starts it, so the status tells the caller that a step
        // by hand remains.
        return exitFailure;
    }
    }
    return exitSuccess;
}

} // namespace

int bindCommand(const std::vector<std::string>& args) {
    // Help wins wherever it stands: `bind foo --help` prints it and returns 0, while `bind foo` is
    // a usage error.
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") {
            printBindUsage(stdout);
            return exitSuccess;
        }
    }
    if (!args.empty()) {
        std::fprintf(stderr, "sorvane bind: takes no arguments\n\n");
        printBindUsage(stderr);
        return exitUsage;
    }

    // Tested before the executable is looked up, so an X11 session gets exitSuccess even where the
    // installed program could not be found.
    if (isX11Session()) {
        std::printf("This is an X11 session: Sorvane takes Ctrl+Shift+Space itself while it runs, and a\n"
                    "desktop shortcut on the same keys would take them away from it. Nothing was changed.\n");
        return exitSuccess;
    }

    // Built once, before a desktop is chosen, so that a failure here comes before any shortcut is
    // written. The sway branch uses the path itself, because swayBindingLine makes its own line
    // from it.
    const std::filesystem::path executable = AutostartEntry::installedExecutable();
    std::string command;
    try {
        command = ToggleShortcut::toggleCommand(executable);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sorvane bind: cannot find the installed sorvane: %s\n", error.what());
        return exitFailure;
    }

    switch (ToggleShortcut::detectDesktop(environmentValue)) {
    case ToggleShortcut::Desktop::gnome: {
        // Asked before bindInGnome, so that missing schemas lead to manual steps with the command
        // to enter and not to a bare error message.
        if (!ToggleShortcut::gnomeSchemasInstalled()) {
            printByHand(command,
                        "GNOME's keyboard settings (gnome-settings-daemon's schemas) are not installed");
            return exitFailure;
        }
        try {
            const ToggleShortcut::GnomeBindResult result = ToggleShortcut::bindInGnome(command);
            switch (result.change) {
            case ToggleShortcut::GnomeBindResult::Change::added:
                std::printf("Added the GNOME keyboard shortcut %s to run: %s\n"
                            "It is listed in Settings > Keyboard > Custom Shortcuts as \"%s\".\n",
                            result.binding.c_str(), command.c_str(),
                            std::string(ToggleShortcut::shortcutName).c_str());
                break;
            case ToggleShortcut::GnomeBindResult::Change::updated:
                std::printf("Updated Sorvane's GNOME keyboard shortcut %s to run: %s\n",
                            result.binding.c_str(), command.c_str());
                break;
            case ToggleShortcut::GnomeBindResult::Change::unchanged:
                // A shortcut may already run the command without having a key; the substitute text
                // keeps the parentheses from being empty. This still counts as success.
                std::printf("A GNOME keyboard shortcut (%s) already runs: %s\nNothing was changed.\n",
                            result.binding.empty() ? "no key set" : result.binding.c_str(), command.c_str());
                break;
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "sorvane bind: %s\n", error.what());
            return exitFailure;
        }
        break;
    }
    case ToggleShortcut::Desktop::kde:
        // Only a failure returns from here; success goes on to the shared flush below, which
        // bindInKde leaves to its caller.
        if (const int status = bindInKde(executable, command); status != exitSuccess) {
            return status;
        }
        break;
    case ToggleShortcut::Desktop::sway:
        // The explanation goes to stderr and the line itself to stdout, so redirecting stdout into
        // the configuration file adds nothing but the binding.
        std::fprintf(stderr,
                     "sorvane bind: sway's shortcuts live in its configuration file, which Sorvane does\n"
                     "not edit. Add this line to ~/.config/sway/config and reload sway (Super+Shift+C):\n\n");
        std::printf("%s\n", ToggleShortcut::swayBindingLine(executable).c_str());
        break;
    case ToggleShortcut::Desktop::other:
        printByHand(command, "this desktop has no documented place where Sorvane can add a shortcut");
        return exitFailure;
    }
    // A failed write gives exitFailure even if the shortcut has already been set up, because the
    // user never saw the message, or on sway the line.
    if (std::fflush(stdout) != 0) {
        return exitFailure;
    }
    return exitSuccess;
}

} // namespace sorvane::cli
