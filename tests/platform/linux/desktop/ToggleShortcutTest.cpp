/*
 * Checks how the toggle shortcut is chosen, spelled and registered on each desktop. The plain
 * functions are tested from tables of environments and paths; the KDE binding runs against a
 * temporary applications folder and an in-memory shortcut service. One test's bind() calls share
 * that folder and service, so a second call meets the file and keys the first one left. The KDE
 * tests compare the returned result, the desktop file and the ordered log of service calls, and
 * clear the log between steps so that it covers just the later call.
 */
#include "platform/linux/desktop/ToggleShortcut.h"

#include "support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>

namespace sorvane {
namespace {

using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;
using ToggleShortcut::Desktop;

// Names are matched whole within the colon-separated list and in either case, so "KDEish" is other
// while "KDE:neon" is kde. Order in the list does not decide between the two big desktops:
// "KDE:GNOME" is gnome. A SWAYSOCK with a value overrides KDE, and an empty one counts as unset.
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
        {{{"XDG_CURRENT_DESKTOP", "KDE"}}, Desktop::kde},
        {{{"XDG_CURRENT_DESKTOP", "kde"}}, Desktop::kde},
        {{{"XDG_CURRENT_DESKTOP", "KDE:neon"}}, Desktop::kde},
        {{{"XDG_CURRENT_DESKTOP", "KDEish"}}, Desktop::other},
        {{{"XDG_CURRENT_DESKTOP", "KDE:GNOME"}}, Desktop::gnome},
        // sway with the KDE look for Qt programs.
        {{{"XDG_CURRENT_DESKTOP", "KDE"}, {"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, Desktop::sway},
        {{{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, Desktop::sway},
        {{{"SWAYSOCK", ""}}, Desktop::other},
        {{{"XDG_CURRENT_DESKTOP", "GNOMEish"}}, Desktop::other},
        {{}, Desktop::other},
    };
    for (const Case& c : cases) {
        // Stands in for the process environment, so the result does not depend on the desktop
        // running the test. A missing name gives nullopt and a name mapped to "" gives an empty
        // string, a difference the empty SWAYSOCK row relies on.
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

// Inside single quotes a shell has no escape, so a quote in the path closes the string, adds \'
// and opens it again: it's becomes 'it'\''s'. Letters outside ASCII are quoted as well, while '-',
// '.', '_' and '+' leave a path bare.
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
    // The forms nest: the command is the quoted path plus " toggle", and the sway line puts that
    // same text after `exec`. Sway takes the X keysym name, hence the lower-case "space" where KDE
    // writes "Space".
    EXPECT_EQ(ToggleShortcut::toggleCommand("/usr/bin/sorvane"), "/usr/bin/sorvane toggle");
    EXPECT_EQ(ToggleShortcut::swayBindingLine("/usr/bin/sorvane"),
              "bindsym Ctrl+Shift+space exec /usr/bin/sorvane toggle");
}

// These throw instead of being quoted. A relative path would depend on the working directory of
// whatever runs the command, and a newline would end the configuration line it is written into.
TEST(ToggleShortcutTest, PathsNoCommandLineCanHoldAreRefused) {
    for (const std::string path : {"sorvane", "bin/sorvane", "", "/tmp/a\nb/sorvane", "/tmp/a\tb/sorvane"}) {
        EXPECT_THROW(ToggleShortcut::quotedExecutable(path), std::invalid_argument) << path;
    }
}

// A key is one int with the modifier bits or-ed onto the key code: 0x08000000 | 0x01000034 is
// 0x09000034 and reads as Alt+F5.
TEST(ToggleShortcutTest, KdeKeysAreWrittenAsKdeWritesThem) {
    EXPECT_EQ(ToggleShortcut::kdeKeyText(ToggleShortcut::kdeShortcutKey), "Ctrl+Shift+Space");
    EXPECT_EQ(ToggleShortcut::kdeKeyText(0x10000000 | 'D'), "Meta+D");
    EXPECT_EQ(ToggleShortcut::kdeKeyText(0x08000000 | 0x01000034), "Alt+F5");
    // A code without a name still gets a text, its hexadecimal value without the leading zero, so
    // a caller can always show something.
    EXPECT_EQ(ToggleShortcut::kdeKeyText(0x01000085), "key 0x1000085");
}

TEST(ToggleShortcutTest, TheApplicationsFolderFollowsTheXdgRules) {
    // The returned reader holds its own copy of the map. Capturing by reference would leave it
    // pointing at a parameter that is gone once this outer lambda returns.
    const auto environment = [](std::map<std::string, std::string> values) {
        return [values](const char* name) -> std::optional<std::string> {
            const auto it = values.find(name);
            return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    };
    EXPECT_EQ(ToggleShortcut::kdeApplicationsFolder(environment({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})),
              "/d/applications");
    // A relative XDG_DATA_HOME is treated as if it were unset, so the folder comes from HOME.
    EXPECT_EQ(ToggleShortcut::kdeApplicationsFolder(environment({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
              "/h/.local/share/applications");
    EXPECT_EQ(ToggleShortcut::kdeApplicationsFolder(environment({{"HOME", "/h"}})),
              "/h/.local/share/applications");
    // With neither variable there is no folder to name, and the answer is an empty path, not an
    // exception.
    EXPECT_EQ(ToggleShortcut::kdeApplicationsFolder(environment({})), "");
}

// The single quote in it's passes through both layers: the shell form is '\'' and the doubled
// backslash makes it '\\'' in the file, which a C++ literal spells with four backslashes. A lone
// backslash in the path is plain to the shell inside quotes, so it is doubled just once, by the
// second layer.
TEST(ToggleShortcutTest, KdesDesktopEntryIsACommandShortcutWhoseExecKeepsThePathOneWord) {
    // Exec is the shell's quoting of the path, then the value's escape doubles each backslash.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/sorvane", "/usr/bin/sorvane toggle"},
        {"/home/u/it's \\ here/sorvane", "'/home/u/it'\\\\''s \\\\ here/sorvane' toggle"},
        {"/tmp/$(reboot) `x` \"q\"/sorvane", "'/tmp/$(reboot) `x` \"q\"/sorvane' toggle"},
        {"/home/u/音声/sorvane", "'/home/u/音声/sorvane' toggle"},
    };
    for (const auto& [path, exec] : cases) {
        // The whole text is compared, so adding, dropping or moving a line of the entry has to be
        // done here too.
        EXPECT_EQ(ToggleShortcut::kdeDesktopEntry(path), "[Desktop Entry]\n"
                                                         "Type=Application\n"
                                                         "Name=Sorvane: start or stop dictation\n"
                                                         "Exec=" +
                                                             exec +
                                                             "\n"
                                                             "NoDisplay=true\n"
                                                             "StartupNotify=false\n"
                                                             "X-KDE-GlobalAccel-CommandShortcut=true\n")
            << path;
    }
    // No spelling of a '%' works on both Plasma 5 and 6; no line may be added.
    for (const std::string bad : {"/opt/100%/sorvane", "/opt/a\nType=Link/sorvane", "", "sorvane"}) {
        EXPECT_THROW(ToggleShortcut::kdeDesktopEntry(bad), std::invalid_argument) << bad;
    }
}

/// kglobalaccel as far as `bindInKde` uses it: components, their keys, and who has a key.
class FakeKGlobalAccel final : public ToggleShortcut::KGlobalAccel {
public:
    bool hasComponent(const std::string& component) override { return components.count(component) > 0; }
    void loadDesktopEntry(const std::string& component, const std::string&) override {
        calls.push_back("load " + component);
        // The bare index is there for its side effect: it adds the component with no keys if it is
        // new, and leaves existing keys alone. A reload therefore never loses a key.
        components[component];
    }
    // An unknown component and one without keys both answer with an empty list; hasComponent()
    // tells them apart. Using find() keeps a query from creating the component.
    std::vector<int> shortcutKeys(const ToggleShortcut::KdeAction& action) override {
        const auto it = components.find(action.component);
        return it == components.end() ? std::vector<int>{} : it->second;
    }
    // The call is logged before the refusal is looked at, and a refusal returns quietly. A caller
    // can notice it only by asking for the keys again.
    void setShortcutKeys(const ToggleShortcut::KdeAction& action, const std::vector<int>& keys) override {
        calls.push_back("set " + action.component + " " + action.action);
        if (refuseKeys) {
            return;
        }
        components[action.component] = keys;
    }
    // Planted owners come first, then each component holding the key, which includes Sorvane's own
    // entry once it is bound.
    std::vector<ToggleShortcut::KdeAction> actionsForKey(int key) override {
        std::vector<ToggleShortcut::KdeAction> found = otherOwners[key];
        for (const auto& [component, keys] : components) {
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                found.push_back({component, "", "_launch", ""});
            }
        }
        return found;
    }

    // Keys are kept per component and the action's name is ignored, so each component has a single
    // list.
    std::map<std::string, std::vector<int>> components;
    std::map<int, std::vector<ToggleShortcut::KdeAction>> otherOwners;
    // Only loads and key changes are logged, in order. An empty log means that nothing was
    // changed, not that nothing was asked.
    std::vector<std::string> calls;
    bool refuseKeys = false;
};

class KdeBindTest : public ::testing::Test {
protected:
    // The default path is the program's current place; passing another one plays a program
    // installed elsewhere.
    ToggleShortcut::KdeBindResult bind(const std::filesystem::path& executable = "/usr/bin/sorvane") {
        return ToggleShortcut::bindInKde(executable, applications(), accel);
    }
    // The fixture does not create this folder, so a first bind() starts without it.
    std::filesystem::path applications() const { return data.path() / "applications"; }
    // The file name is also the component name under which the service knows the entry.
    std::filesystem::path entry() const { return applications() / "sorvane-toggle.desktop"; }

    TemporaryFolder data;
    FakeKGlobalAccel accel;
};

using Change = ToggleShortcut::KdeBindResult::Change;
using ::testing::ElementsAre;

TEST_F(KdeBindTest, TheEntryIsWrittenAndGivenCtrlShiftSpaceThenASecondRunChangesNothing) {
    const ToggleShortcut::KdeBindResult first = bind();
    EXPECT_EQ(first.change, Change::added);
    EXPECT_EQ(first.desktopFile, entry());
    EXPECT_THAT(first.keys, ElementsAre("Ctrl+Shift+Space"));
    EXPECT_EQ(sorvane::testing::readFile(entry()), ToggleShortcut::kdeDesktopEntry("/usr/bin/sorvane"));
    struct stat info {};
    ASSERT_EQ(::stat(entry().c_str(), &info), 0);
    // The mask drops the file-type bits: 0100644 & 0777 is 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u); // the desktop's service reads it
    // Loading comes before setting, since the service must know the component before it is given a
    // key.
    EXPECT_THAT(accel.calls,
                ElementsAre("load sorvane-toggle.desktop", "set sorvane-toggle.desktop _launch"));
    EXPECT_EQ(accel.components["sorvane-toggle.desktop"], std::vector<int>{ToggleShortcut::kdeShortcutKey});

    accel.calls.clear();
    // The write time shows that the file is left alone, which comparing its text could not: a
    // rewrite with equal content would pass.
    const auto before = std::filesystem::last_write_time(entry());
    const ToggleShortcut::KdeBindResult second = bind();
    EXPECT_EQ(second.change, Change::unchanged);
    EXPECT_THAT(second.keys, ElementsAre("Ctrl+Shift+Space"));
    EXPECT_THAT(accel.calls, ::testing::IsEmpty());
    EXPECT_EQ(std::filesystem::last_write_time(entry()), before);
    // A single directory entry means that no temporary file and no second shortcut stayed behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(applications()), {}), 1);
}

TEST_F(KdeBindTest, AKeyTheUserChoseIsKept) {
    bind();
    // Plays the user picking another key in the desktop's settings. The next bind() must not put
    // the default back.
    accel.components["sorvane-toggle.desktop"] = {0x10000000 | 'D'};
    accel.calls.clear();
    const ToggleShortcut::KdeBindResult result = bind();
    EXPECT_EQ(result.change, Change::unchanged);
    EXPECT_THAT(result.keys, ElementsAre("Meta+D"));
    EXPECT_THAT(accel.calls, ::testing::IsEmpty());
}

// The entry is still written and loaded, but no key is set, so the user can give it one later. The
// result names the owner for the message.
TEST_F(KdeBindTest, AKeyAnotherActionHasIsLeftToIt) {
    accel.otherOwners[ToggleShortcut::kdeShortcutKey] = {
        {"org.kde.krunner.desktop", "KRunner", "_launch", "KRunner"}};
    const ToggleShortcut::KdeBindResult result = bind();
    EXPECT_EQ(result.change, Change::keyTaken);
    // ASSERT ends the test here if there is no owner; the next line would otherwise dereference an
    // empty optional.
    ASSERT_TRUE(result.keyOwner.has_value());
    EXPECT_EQ(result.keyOwner->componentFriendly, "KRunner");
    EXPECT_THAT(result.keys, ::testing::IsEmpty());
    EXPECT_THAT(accel.calls, ElementsAre("load sorvane-toggle.desktop"));
    EXPECT_TRUE(std::filesystem::exists(entry()));
}

// The file is rewritten and loaded again, but there is no "set" call: the component still has the
// key from the first bind(), and a move must not reset it.
TEST_F(KdeBindTest, TheEntryFollowsTheProgramToItsNewPlace) {
    bind("/opt/old/bin/sorvane");
    accel.calls.clear();
    const ToggleShortcut::KdeBindResult result = bind();
    EXPECT_EQ(result.change, Change::updated);
    EXPECT_EQ(sorvane::testing::readFile(entry()), ToggleShortcut::kdeDesktopEntry("/usr/bin/sorvane"));
    EXPECT_THAT(result.keys, ElementsAre("Ctrl+Shift+Space"));
    EXPECT_THAT(accel.calls, ElementsAre("load sorvane-toggle.desktop"));
}

// The empty log shows that the refusal comes before the service is touched, so no half-made
// shortcut is left.
TEST_F(KdeBindTest, AFileOfThatNameSorvaneDidNotWriteIsNeverReplaced) {
    const std::string theirs = "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n";
    sorvane::testing::writeFile(entry(), theirs);
    EXPECT_THROW(bind(), ToggleShortcut::KdeShortcutError);
    EXPECT_EQ(sorvane::testing::readFile(entry()), theirs);
    EXPECT_THAT(accel.calls, ::testing::IsEmpty());
}

// The fake drops the key without an error, so bind() has to compare what the service holds
// afterwards with what it asked for.
TEST_F(KdeBindTest, AKeyTheServiceDidNotKeepIsAnError) {
    accel.refuseKeys = true;
    EXPECT_THROW(bind(), ToggleShortcut::KdeShortcutError);
}

TEST_F(KdeBindTest, ACommandShortcutTheUserMadeForTheCommandIsTheOne) {
    // As System Settings writes one, quoted the desktop-entry way.
    const std::filesystem::path users = applications() / "net.local.sorvane.desktop";
    // Sorvane would write this path without quotes, so a match needs the words of Exec compared
    // after unquoting, not the raw text.
    const std::string theirs = "[Desktop Entry]\nType=Application\nName=\"/usr/bin/sorvane\" toggle\n"
                               "Exec=\"/usr/bin/sorvane\" toggle\nNoDisplay=true\nStartupNotify=false\n"
                               "X-KDE-GlobalAccel-CommandShortcut=true\n";
    writeFile(users, theirs);

    // Without a key it is no shortcut: Sorvane's own is added.
    accel.components["net.local.sorvane.desktop"] = {};
    EXPECT_EQ(bind().change, Change::added);
    // File, component and log are all taken back. If Sorvane's own entry stayed, the next bind()
    // could find that one and the user's shortcut would prove nothing.
    std::filesystem::remove(entry());
    accel.components.erase("sorvane-toggle.desktop");
    accel.calls.clear();

    accel.components["net.local.sorvane.desktop"] = {0x10000000 | 'D'};
    const ToggleShortcut::KdeBindResult result = bind();
    EXPECT_EQ(result.change, Change::unchanged);
    EXPECT_EQ(result.desktopFile, users);
    EXPECT_THAT(result.keys, ElementsAre("Meta+D"));
    EXPECT_THAT(accel.calls, ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(sorvane::testing::readFile(users), theirs);
    EXPECT_THAT(ToggleShortcut::kdeKeysFor("/usr/bin/sorvane", applications(), accel), ElementsAre("Meta+D"));

    // Another program's command, or more words, is not it.
    for (const std::string exec :
         {"/usr/bin/sorvane-other toggle", "/usr/bin/sorvane toggle --source menu", "/usr/bin/sorvane"}) {
        SCOPED_TRACE(exec);
        // The component keeps its Meta+D in the service while the file changes, so an empty answer
        // comes from the command alone.
        writeFile(users, "[Desktop Entry]\nType=Application\nName=x\nExec=" + exec +
                             "\nX-KDE-GlobalAccel-CommandShortcut=true\n");
        EXPECT_THAT(ToggleShortcut::kdeKeysFor("/usr/bin/sorvane", applications(), accel),
                    ::testing::IsEmpty());
    }
}

// The service has the key after bind(), yet another executable path gets no keys: the entry's
// command decides, not the component's existence. Reading also leaves the log empty.
TEST_F(KdeBindTest, TheKeysAreReadOnlyForAnEntryThatRunsTheCommand) {
    EXPECT_THAT(ToggleShortcut::kdeKeysFor("/usr/bin/sorvane", applications(), accel), ::testing::IsEmpty());
    bind();
    accel.calls.clear();
    EXPECT_THAT(ToggleShortcut::kdeKeysFor("/usr/bin/sorvane", applications(), accel),
                ElementsAre("Ctrl+Shift+Space"));
    EXPECT_THAT(ToggleShortcut::kdeKeysFor("/opt/other/sorvane", applications(), accel),
                ::testing::IsEmpty());
    EXPECT_THAT(accel.calls, ::testing::IsEmpty());
}

} // namespace
} // namespace sorvane
