// End-to-end tests of `sorvane bind`. GNOME's settings are kept in a GSettings keyfile under a
// temporary XDG_CONFIG_HOME (GSETTINGS_BACKEND=keyfile), read and seeded with the gsettings tool.

#include "support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorvane {
namespace {

using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::readFile;
using sorvane::testing::runProcess;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This schema holds the list of shortcut paths under its key custom-keybindings. A shortcut takes
// part in GNOME only when its path is in that list.
constexpr const char* listSchema = "org.gnome.settings-daemon.plugins.media-keys";
// The schema of one shortcut. It is relocatable, with no path of its own, so each use has to
// append ":" and the path of an entry.
constexpr const char* entrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
// The entry the command is expected to create and to find again on a later run. GSettings requires
// the slash at both ends of a path.
constexpr const char* ownPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/sorvane-toggle/";
// The entry that plays a shortcut made by the user, under the kind of name GNOME's own settings
// give.
constexpr const char* userPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

// Every test starts with a new home folder and therefore with empty settings. The program and the
// gsettings tool both run with the environment from options(), so what a test seeds is what the
// command reads, and what the command writes is what the test reads back. A run with another
// environment would look at other settings.
class BindCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gsettings gives a failing status for an unknown schema, which tells a machine without
        // the schemas from a broken command. A skip in SetUp also keeps the test body from
        // running.
        if (runProcess({"/bin/sh", "-c", std::string("gsettings list-keys ") + entrySchema}, options())
                .exitCode != 0) {
            GTEST_SKIP() << "GNOME's media-keys schemas are missing: scripts/install-deps installs "
                            "gnome-settings-daemon-common";
        }
    }

    // The environment for one run, with all the folders below the temporary home. SWAYSOCK gets no
    // value, so that a Sway session around the test run cannot influence which desktop is found.
    // Tests change the returned copy when they need another session type or bus.
    ProcessOptions options(const std::string& desktop = "GNOME") const {
        ProcessOptions options;
        options.environment = {
            {"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", desktop},
            {"SWAYSOCK", std::nullopt},
        };
        return options;
    }

    // The desktop name picks the behaviour under test. The program can be replaced to run it from
    // another folder, as the quoting test does.
    ProcessResult bind(const std::string& desktop = "GNOME",
                       const std::string& program = SORVANE_BINARY) const {
        return runProcess({program, "bind"}, options(desktop));
    }

    /// `gsettings ARGS...` in the test's settings; its output without the final line feed.
    std::string gsettings(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/gsettings"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult result = runProcess(argv, options());
        // A failure is recorded but does not stop the test, so the caller goes on with whatever
        // was printed.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::string out = result.out;
        // Setting a key prints nothing, so the text may be empty, and back() must not be called on
        // an empty string.
        if (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // The result is GVariant text, not a parsed list: one entry reads ['/a/'] and two read ['/a/',
    // '/b/']. Expected values have to copy the quotes, the comma and the space.
    std::string customKeybindings() const { return gsettings({"get", listSchema, "custom-keybindings"}); }
    std::string entryKey(const std::string& path, const std::string& key) const {
        return gsettings({"get", std::string(entrySchema) + ":" + path, key});
    }
    // The file in which the keyfile backend keeps its values, below XDG_CONFIG_HOME. It does not
    // exist until something is set, so its absence shows that a run wrote no setting.
    std::filesystem::path keyfile() const {
        return home.path() / "config" / "glib-2.0" / "settings" / "keyfile";
    }

    /// The words a POSIX shell makes of `command` (GLib splits GNOME's commands the same way).
    static std::vector<std::string> shellWords(const std::string& command) {
        // printf repeats its format for each operand, which gives one line for each word. The
        // shell really expands the command, so a badly quoted $(...) would run here, and the
        // quoting test relies on that. A word holding a line feed would count as two.
        const ProcessResult result = runProcess({"/bin/sh", "-c", "printf '%s\\n' " + command});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return splitLines(result.out);
    }

    /// The text of a GVariant string as gsettings prints it: in single quotes, or in double quotes
    /// when it holds a single quote; backslash escapes undone.
    static std::string gvariantString(const std::string& printed) {
        EXPECT_GE(printed.size(), 2u) << printed;
        std::string text;
        // Starts after the opening quote and stops before the closing one. For the six characters
        // 'a\'b' it takes a, skips the backslash at index 2, takes the quote at index 3 and then
        // b, giving a'b.
        for (std::size_t i = 1; i + 1 < printed.size(); ++i) {
            // The bound keeps a backslash just before the closing quote from pulling that quote
            // into the text.
            if (printed[i] == '\\' && i + 2 < printed.size()) {
                ++i;
            }
            text += printed[i];
        }
        return text;
    }

    TemporaryFolder home;
    // Links and relative parts are resolved, because the tests compare this with the full path
    // that the program writes for itself.
    const std::string sorvane = std::filesystem::canonical(SORVANE_BINARY).string();
};

// The first run has to create the list and the entry, the second has to recognise them and leave
// both alone.
TEST_F(BindCommandTest, GnomeGetsOneCustomShortcutAndASecondRunChangesNothing) {
    const ProcessResult first = bind();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("Added the GNOME keyboard shortcut"));
    EXPECT_EQ(customKeybindings(), std::string("['") + ownPath + "']");
    // GTK's spelling of Ctrl+Shift+Space, where Primary stands for Ctrl. The outer quotes belong
    // to the printed GVariant.
    EXPECT_EQ(entryKey(ownPath, "binding"), "'<Primary><Shift>space'");
    EXPECT_EQ(entryKey(ownPath, "command"), "'" + sorvane + " toggle'");
    EXPECT_EQ(entryKey(ownPath, "name"), "'Sorvane: start or stop dictation'");
    EXPECT_THAT(shellWords(sorvane + " toggle"), ElementsAre(sorvane, "toggle"));

    // The whole file is compared before and after the second run, so a change to a key that this
    // test does not name would show as well.
    const std::string before = readFile(keyfile());
    const ProcessResult second = bind();
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("Nothing was changed"));
    EXPECT_EQ(customKeybindings(), std::string("['") + ownPath + "']");
    EXPECT_EQ(readFile(keyfile()), before);
}

TEST_F(BindCommandTest, TheUsersOwnCustomShortcutsAreKept) {
    // The user's list and entry must be in place before the command runs. The command then has to
    // extend the list, not replace it.
    gsettings({"set", listSchema, "custom-keybindings", std::string("['") + userPath + "']"});
    gsettings({"set", std::string(entrySchema) + ":" + userPath, "name", "Terminal"});
    gsettings({"set", std::string(entrySchema) + ":" + userPath, "command", "gnome-terminal"});
    gsettings({"set", std::string(entrySchema) + ":" + userPath, "binding", "<Super>t"});

    // The second run shows that the path is not appended again once it is in the list.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const ProcessResult result = bind();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The user's entry keeps its place at the front and the new one goes to the end.
        EXPECT_EQ(customKeybindings(), std::string("['") + userPath + "', '" + ownPath + "']");
        EXPECT_EQ(entryKey(userPath, "name"), "'Terminal'");
        EXPECT_EQ(entryKey(userPath, "command"), "'gnome-terminal'");
        EXPECT_EQ(entryKey(userPath, "binding"), "'<Super>t'");
    }
}

// A shortcut is recognised by its command and not by its path: the user's entry already runs this
// program with "toggle", so no second entry may appear and the message names the user's key.
TEST_F(BindCommandTest, AShortcutTheUserMadeForTheCommandIsTheOne) {
    gsettings({"set", listSchema, "custom-keybindings", std::string("['") + userPath + "']"});
    gsettings({"set", std::string(entrySchema) + ":" + userPath, "command", sorvane + " toggle"});
    gsettings({"set", std::string(entrySchema) + ":" + userPath, "binding", "<Super>d"});

    const ProcessResult result = bind();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("<Super>d"));
    EXPECT_EQ(customKeybindings(), std::string("['") + userPath + "']");
}

TEST_F(BindCommandTest, SorvanesShortcutFollowsTheProgramToItsNewPlaceKeepingTheUsersKey) {
    gsettings({"set", listSchema, "custom-keybindings", std::string("['") + ownPath + "']"});
    // The entry has the program's own path in the settings but a command from another folder, as
    // after a move of the program.
    gsettings({"set", std::string(entrySchema) + ":" + ownPath, "command", "/opt/old/bin/sorvane toggle"});
    gsettings({"set", std::string(entrySchema) + ":" + ownPath, "binding", "<Super>space"});

    const ProcessResult result = bind();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Updated"));
    EXPECT_EQ(customKeybindings(), std::string("['") + ownPath + "']");
    EXPECT_EQ(entryKey(ownPath, "command"), "'" + sorvane + " toggle'");
    // Only the command is brought up to date. Writing the default key again would undo the user's
    // choice of Super+Space.
    EXPECT_EQ(entryKey(ownPath, "binding"), "'<Super>space'");
}

TEST_F(BindCommandTest, APathWithQuotesAndShellCharactersStaysOneWord) {
    // The program, installed in a folder whose name a shell would take apart.
    const std::filesystem::path folder = home.path() / "it's $(touch pwned) `x` dir";
    std::filesystem::create_directories(folder);
    // Both programs have to be in the same folder: sorvane-app is the one that runs, and the
    // command it writes must name the sorvane beside it.
    for (const char* name : {"sorvane-app", "sorvane"}) {
        const std::filesystem::path from =
            std::filesystem::path(name == std::string("sorvane") ? SORVANE_BINARY : SORVANE_APP_BINARY);
        std::error_code error;
        // A hard link makes the file appear in the new folder itself, where a symbolic link could
        // be resolved back to the build folder. Linking fails across file systems, for instance
        // when the temporary folder is on another one, and then a copy serves.
        std::filesystem::create_hard_link(from, folder / name, error);
        if (error) {
            std::filesystem::copy_file(from, folder / name);
        }
    }
    const ProcessResult result = bind("GNOME", (folder / "sorvane-app").string());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Two layers of quoting are undone in the reverse of the order they were applied: first
    // GVariant's, then the shell's in shellWords.
    const std::string command =
        gvariantString(gsettings({"get", std::string(entrySchema) + ":" + ownPath, "command"}));
    EXPECT_THAT(shellWords(command), ElementsAre((folder / "sorvane").string(), "toggle")) << command;

    const ProcessResult sway = bind("sway", (folder / "sorvane-app").string());
    ASSERT_EQ(sway.exitCode, 0) << sway.err;
    const std::string prefix = "bindsym Ctrl+Shift+space exec ";
    // With start position 0, rfind matches at the beginning or not at all. The assertion has to
    // stop the test here, since the cut below takes the prefix's length for granted.
    ASSERT_EQ(sway.out.rfind(prefix, 0), 0u) << sway.out;
    std::string swayCommand = sway.out.substr(prefix.size());
    swayCommand.pop_back(); // the line feed
    EXPECT_THAT(shellWords(swayCommand), ElementsAre((folder / "sorvane").string(), "toggle"));
    // Both folders are checked because shellWords sets no working folder, so a touch run there
    // would write into the test's own.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// The line goes alone to standard output, so it can be appended to a configuration file as it is.
// The advice about where it belongs goes to standard error.
TEST_F(BindCommandTest, SwayGetsTheLineToAddAndNothingIsWritten) {
    const ProcessResult result = bind("sway");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "bindsym Ctrl+Shift+space exec " + sorvane + " toggle\n");
    EXPECT_THAT(result.err, HasSubstr("~/.config/sway/config"));
    EXPECT_FALSE(std::filesystem::exists(keyfile()));
}

// Status 1 tells a script that no shortcut was made. The message still has to contain the full
// command, since the user must enter it by hand.
TEST_F(BindCommandTest, OtherDesktopsAreToldWhatToBindByHand) {
    const ProcessResult result = bind("XFCE");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("no documented place"));
    EXPECT_THAT(result.err, HasSubstr(sorvane + " toggle"));
    EXPECT_FALSE(std::filesystem::exists(keyfile()));
}

// KDE Plasma without its global shortcut service on the bus: the steps in System Settings, for
// Plasma 5.27 and 6, and nothing written. (The shortcut made through the service is tested on a
// real KWin: tests/platform/linux/session/DesktopSessionTest.cpp.)
TEST_F(BindCommandTest, KdeWithoutItsShortcutServiceGetsTheStepsForSystemSettings) {
    // A bus that is not there, and none named (no bus is started for it).
    for (const std::optional<std::string>& bus :
         {std::optional<std::string>("unix:path=" + (home.path() / "no-bus").string()),
          std::optional<std::string>()}) {
        SCOPED_TRACE(bus.value_or("no bus address"));
        ProcessOptions kde = options("KDE");
        // The first value names a socket that does not exist, the second leaves the variable
        // without a value.
        kde.environment["DBUS_SESSION_BUS_ADDRESS"] = bus;
        // D-Bus clients without an address look for a socket named bus in this folder. Pointing it
        // into the temporary home keeps the real session bus from answering.
        kde.environment["XDG_RUNTIME_DIR"] = (home.path() / "run").string();
        const ProcessResult result = runProcess({SORVANE_BINARY, "bind"}, kde);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err,
                    HasSubstr("Plasma 5.27: Shortcuts > Shortcuts, \"Add New\" > \"Command or Script…\""));
        EXPECT_THAT(result.err, HasSubstr("Plasma 6:    Keyboard > Shortcuts"));
        EXPECT_THAT(result.err, HasSubstr("\n    " + sorvane + " toggle\n"));
        // No desktop file may be left below XDG_DATA_HOME when the shortcut could not be made.
        EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "applications"));
    }
}

// The desktop is still GNOME here, so the session type has to be decisive before any desktop
// settings are touched.
TEST_F(BindCommandTest, AnX11SessionNeedsNoShortcut) {
    ProcessOptions x11 = options();
    x11.environment["XDG_SESSION_TYPE"] = "x11";
    const ProcessResult result = runProcess({SORVANE_BINARY, "bind"}, x11);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Nothing was changed"));
    EXPECT_FALSE(std::filesystem::exists(keyfile()));
}

// An unknown option prints the usage to standard error with status 2, while requested help prints
// it to standard output with status 0.
TEST_F(BindCommandTest, UsageErrors) {
    const ProcessResult result = runProcess({SORVANE_BINARY, "bind", "--frobnicate"}, options());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("Usage: sorvane bind"));
    const ProcessResult help = runProcess({SORVANE_BINARY, "bind", "--help"}, options());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: sorvane bind"));
}

} // namespace
} // namespace sorvane
