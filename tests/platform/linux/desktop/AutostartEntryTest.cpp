/*
 * Checks the desktop entry that starts the program at login, from the text generated for it to a
 * real launch. The fixture tests call setEnabled on an entry in a fresh temporary folder, then
 * judge the result by the file, its folder, isEnabled and the captured log. The text tests call
 * autostartText directly, so quoting and group handling are checked without touching the disk. The
 * launch test joins both halves: it writes an entry, runs it through gio and compares what the
 * started program saw. The last test covers how the program to start is found from the running
 * binary's path.
 */
#include "platform/linux/desktop/AutostartEntry.h"

#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "support/ChildProcess.h"
#include "support/DesktopFileValidation.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;
using sorvane::testing::readFile;
using sorvane::testing::runProcess;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::validateDesktopFile;
using sorvane::testing::writeFile;

// Compares whole lines, so "TryExec=/x" does not pass for "Exec=/x", nor does a longer path that
// merely begins the same way.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Relies on writeFile to create missing parent folders, then sets the execute bits, which
// executableFor and the launch test depend on.
void makeExecutable(const std::filesystem::path& path, const std::string& contents = "#!/bin/sh\n") {
    writeFile(path, contents);
    ::chmod(path.c_str(), 0755);
}

class AutostartEntryTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are built from this folder.
    TemporaryFolder folder;
    std::filesystem::path file = folder.path() / "autostart" / "sorvane.desktop";
    // Only a path: no test of the fixture creates this program, so enabling has to work without
    // the target being there.
    std::filesystem::path program = folder.path() / "bin" / "sorvane";
    AutostartEntry entry{file, program};

    // Call it only once the autostart folder exists, because directory_iterator throws on a
    // missing folder.
    std::vector<std::string> autostartFolderEntries() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(file.parent_path())) {
            names.push_back(item.path().filename().string());
        }
        // Directory iteration has no defined order; sorting lets the caller compare with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(AutostartEntryLocation, IsSorvaneDesktopInTheXdgAutostartFolder) {
    EXPECT_EQ(AutostartEntry::standardFileURL(),
              sorvane::testing::privateConfigHome() / "autostart" / "sorvane.desktop");
}

TEST(AutostartEntryLocation, CarriesTheInstalledDesktopEntry) {
    // The text the class carries must equal the installed file byte for byte, since other tests
    // use it as the template for autostartText.
    EXPECT_EQ(AutostartEntry::applicationDesktopEntry(), readFile(SORVANE_DATA_DIR "/sorvane.desktop"));
    // The validator's answer is its list of complaints, so an empty string means the file is
    // valid.
    EXPECT_EQ(validateDesktopFile(SORVANE_DATA_DIR "/sorvane.desktop"), "");
}

TEST_F(AutostartEntryTest, EnablingWritesAValidEntryThatStartsThisProgram) {
    LogCapture log;
    // Not even the autostart folder exists yet; a missing file reads as disabled.
    EXPECT_FALSE(entry.isEnabled());
    ASSERT_TRUE(entry.setEnabled(true));
    EXPECT_TRUE(entry.isEnabled());

    EXPECT_EQ(validateDesktopFile(file), "");
    const std::vector<std::string> lines = sorvane::testing::splitLines(readFile(file));
    // Stops here on an empty file, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Desktop Entry]");
    EXPECT_EQ(lines.back(), "X-GNOME-Autostart-enabled=true");
    EXPECT_TRUE(contains(lines, "Exec=" + program.string()));
    EXPECT_TRUE(contains(lines, "TryExec=" + program.string()));
    EXPECT_TRUE(contains(lines, "Name=Sorvane"));
    EXPECT_TRUE(contains(lines, "Icon=sorvane"));
    // Exactly one Exec line may exist: an Exec in the template has to be replaced, not kept beside
    // the new one. The prefix test does not count TryExec.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Exec="); }),
              1);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
    // owner writes, everyone reads.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(autostartFolderEntries(), std::vector<std::string>{"sorvane.desktop"})
        << "no temporary file left";
    EXPECT_TRUE(
        contains(log.lines(), "autostart enabled=true path=" + file.string() + " exec=" + program.string()));
}

TEST_F(AutostartEntryTest, DisablingRemovesTheEntryAndAMissingEntryIsNoFailure) {
    ASSERT_TRUE(entry.setEnabled(true));
    // Capturing starts after the enabling, so that its log line is not among those compared below.
    LogCapture log;
    EXPECT_TRUE(entry.setEnabled(false));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(entry.isEnabled());
    // The second call finds no file, yet reports success and logs the same line again, which is
    // why two equal lines are expected.
    EXPECT_TRUE(entry.setEnabled(false));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"autostart enabled=false path=" + file.string(),
                                                     "autostart enabled=false path=" + file.string()}));
}

TEST_F(AutostartEntryTest, EnabledFollowsTheFileAsTheSessionSettingsLeaveIt) {
    struct Case {
        const char* name;
        std::string contents;
        bool enabled;
    };
    // An entry counts as enabled unless its main group says Hidden=true or
    // X-GNOME-Autostart-enabled=false; even an empty file is enabled. Blanks around "=" and a
    // trailing carriage return are ignored, so "X-GNOME-Autostart-enabled = false\r" still
    // switches it off.
    const std::vector<Case> cases{
        {"plain entry", "[Desktop Entry]\nType=Application\nExec=sorvane\n", true},
        {"empty file", "", true},
        {"Hidden=true", "[Desktop Entry]\nExec=sorvane\nHidden=true\n", false},
        {"Hidden=false", "[Desktop Entry]\nExec=sorvane\nHidden=false\n", true},
        {"switched off", "[Desktop Entry]\nExec=sorvane\nX-GNOME-Autostart-enabled=false\n", false},
        {"blanks around =", "[Desktop Entry]\nX-GNOME-Autostart-enabled = false\r\n", false},
        {"switched on", "[Desktop Entry]\nExec=sorvane\nX-GNOME-Autostart-enabled=true\n", true},
        {"Hidden in another group", "[Desktop Entry]\nExec=sorvane\n[Desktop Action x]\nHidden=true\n", true},
    };
    for (const Case& c : cases) {
        // The same entry object is asked after every rewrite, so isEnabled has to read the file on
        // each call; a remembered state would fail here.
        writeFile(file, c.contents);
        EXPECT_EQ(entry.isEnabled(), c.enabled) << c.name;
    }
}

TEST_F(AutostartEntryTest, EnablingAnEntryTheSessionSwitchedOffMakesItStartAgain) {
    writeFile(file, "[Desktop Entry]\nType=Application\nExec=/old/sorvane\nHidden=true\n");
    ASSERT_FALSE(entry.isEnabled());
    ASSERT_TRUE(entry.setEnabled(true));
    EXPECT_TRUE(entry.isEnabled());
    // Searches for the bare word, so a leftover Hidden=false would fail as well.
    EXPECT_EQ(readFile(file).find("Hidden"), std::string::npos);
    EXPECT_EQ(validateDesktopFile(file), "");
}

TEST_F(AutostartEntryTest, ALinkIsReplacedOrRemovedButItsTargetIsLeftAlone) {
    const std::filesystem::path target = folder.path() / "applications" / "sorvane.desktop";
    const std::string original(AutostartEntry::applicationDesktopEntry());
    writeFile(target, original);
    // create_symlink does not create parent folders, and nothing has been enabled yet that would
    // have.
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::create_symlink(target, file);
    EXPECT_TRUE(entry.isEnabled()) << "a link to the installed entry starts Sorvane too";

    ASSERT_TRUE(entry.setEnabled(true));
    // Writing through the link would overwrite the installed entry, so the link itself must give
    // way to a regular file.
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(readFile(target), original);

    // Enabling left a regular file here, and create_symlink fails if the path is already taken.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    ASSERT_TRUE(entry.setEnabled(false));
    // symlink_status looks at the link itself, whereas exists(file) would follow it and answer for
    // the target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    EXPECT_EQ(readFile(target), original);

    std::filesystem::create_symlink(folder.path() / "gone.desktop", file);
    EXPECT_FALSE(entry.isEnabled()) << "a dangling link starts nothing";
}

TEST_F(AutostartEntryTest, FailuresAreLoggedAndTheStateFollowsTheFile) {
    LogCapture log;
    // The autostart folder cannot be made: a file stands where it should be.
    writeFile(file.parent_path(), "not a folder");
    EXPECT_FALSE(entry.setEnabled(true));
    EXPECT_FALSE(entry.isEnabled());
    // One line in total: the failed write is logged once and isEnabled adds nothing. The assertion
    // also guards the index below.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("autostart write failed path=" + file.string() + " error="))
        << log.lines()[0];

    // A folder in the entry's place cannot be unlinked (not even by root).
    std::filesystem::remove(file.parent_path());
    // Creating a file below the entry's path turns that path into a folder that is not empty.
    writeFile(file / "keep", "x");
    // Drops the line of the failed write, so the count below covers the removal alone.
    log.clear();
    EXPECT_FALSE(entry.setEnabled(false));
    EXPECT_FALSE(entry.isEnabled()) << "a folder is not an entry";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("autostart remove failed path=" + file.string() + " error="))
        << log.lines()[0];
}

TEST_F(AutostartEntryTest, APathADesktopEntryCannotHoldIsRefused) {
    // Each path breaks one rule: a newline, a tab, bytes that never occur in UTF-8 (FF FE), an
    // overlong encoding of "/" (C0 AF), a "%" that would begin a field code, and an empty path.
    for (const std::string& bad : {std::string("/opt/new\nline/sorvane"), std::string("/opt/tab\t/sorvane"),
                                   std::string("/opt/\xFF\xFE/sorvane"), std::string("/opt/\xC0\xAF/sorvane"),
                                   std::string("/opt/100%u/sorvane"), std::string("")}) {
        LogCapture log;
        AutostartEntry refused(file, bad);
        EXPECT_FALSE(refused.setEnabled(true));
        // The refusal has to come before anything is written, or a broken entry would be left
        // behind.
        EXPECT_FALSE(std::filesystem::exists(file));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("autostart write failed")) << log.lines()[0];
        // The text function throws for the same path; setEnabled turns that refusal into false and
        // one log line.
        EXPECT_THROW(AutostartEntry::autostartText(AutostartEntry::applicationDesktopEntry(), bad),
                     std::invalid_argument);
    }
}

TEST(AutostartTextTest, ExecIsQuotedAndEscapedAsDesktopEntriesRequire) {
    // Two escapes are applied in turn. Inside quotes, a double quote, backtick, dollar or
    // backslash gets a backslash; then every backslash is doubled as a string value requires. So
    // a"b becomes a\"b and then a\\"b, and a single backslash ends up as four. A space or
    // semicolon needs only the quotes, and Japanese letters need none.
    const std::vector<std::pair<std::string, std::string>> table{
        {"/usr/bin/sorvane", "Exec=/usr/bin/sorvane"},
        {"sorvane", "Exec=sorvane"},
        {"/opt/my apps/sorvane", R"(Exec="/opt/my apps/sorvane")"},
        {"/opt/a\"b/sorvane", R"(Exec="/opt/a\\"b/sorvane")"},
        {"/opt/$HOME/sorvane", R"(Exec="/opt/\\$HOME/sorvane")"},
        {"/opt/`id`/sorvane", R"(Exec="/opt/\\`id\\`/sorvane")"},
        {"/opt/back\\slash/sorvane", R"(Exec="/opt/back\\\\slash/sorvane")"},
        {"/opt/x;y/sorvane", R"(Exec="/opt/x;y/sorvane")"},
        {"/home/ユーザー/bin/sorvane", "Exec=/home/ユーザー/bin/sorvane"},
    };
    for (const auto& [path, exec] : table) {
        const std::vector<std::string> lines = sorvane::testing::splitLines(
            AutostartEntry::autostartText(AutostartEntry::applicationDesktopEntry(), path));
        EXPECT_TRUE(contains(lines, exec)) << path;
    }
}

TEST(AutostartTextTest, OnlyTheMainGroupIsChanged) {
    // The main group loses its old TryExec, Hidden and X-GNOME-Autostart-enabled, and the three
    // new lines go at its end, after the blank line and right before the next header. The Exec of
    // the Toggle action must survive, as it belongs to another group.
    const std::string text = AutostartEntry::autostartText("# comment\n"
                                                           "[Desktop Entry]\n"
                                                           "Name=Sorvane\n"
                                                           "TryExec=/old\n"
                                                           "Hidden=true\n"
                                                           "X-GNOME-Autostart-enabled=false\n"
                                                           "Name[ja]=Sorvane 音声入力\n"
                                                           "\n"
                                                           "[Desktop Action Toggle]\n"
                                                           "Name=Toggle\n"
                                                           "Exec=sorvane toggle\n",
                                                           "/usr/bin/sorvane");
    EXPECT_EQ(text, "# comment\n"
                    "[Desktop Entry]\n"
                    "Name=Sorvane\n"
                    "Name[ja]=Sorvane 音声入力\n"
                    "\n"
                    "TryExec=/usr/bin/sorvane\n"
                    "Exec=/usr/bin/sorvane\n"
                    "X-GNOME-Autostart-enabled=true\n"
                    "[Desktop Action Toggle]\n"
                    "Name=Toggle\n"
                    "Exec=sorvane toggle\n");
}

// GLib-based sessions (GNOME, Xfce, Cinnamon, MATE) start autostart entries through
// GDesktopAppInfo, which `gio launch` uses too: whatever the folder is called, exactly the
// program runs, with no argument added.
TEST(AutostartLaunchTest, TheSessionRunsExactlyTheProgramWhateverItsFolderIsCalled) {
    const std::string gio = SORVANE_GIO;
    // A CMake search that finds nothing leaves a value ending in NOTFOUND, so that is treated like
    // an empty path.
    ASSERT_FALSE(gio.empty() || gio.ends_with("NOTFOUND")) << "gio is not installed (libglib2.0-bin)";
    const std::vector<std::string> folderNames{
        "plain",       "my apps",        "quote\"d",     "it's",       "dollar$HOME",    "back`id`tick",
        "back\\slash", "semi;colon&amp", "tilde~star*?", "(paren)<>|", "日本語 フォルダ"};
    // Each name gets its own folder, so a report from an earlier round cannot satisfy the wait.
    for (const std::string& name : folderNames) {
        TemporaryFolder folder;
        const std::filesystem::path program = folder.path() / name / "sorvane";
        const std::filesystem::path report = folder.path() / "report";
        // The script reports its own path and its argument count. It writes to a temporary name
        // and renames it, so the report is complete as soon as it exists.
        makeExecutable(program,
                       "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$#\" > \"$SORVANE_TEST_REPORT.tmp\"\n"
                       "mv \"$SORVANE_TEST_REPORT.tmp\" \"$SORVANE_TEST_REPORT\"\n");
        const std::filesystem::path file = folder.path() / "autostart" / "sorvane.desktop";
        ASSERT_TRUE(AutostartEntry(file, program).setEnabled(true)) << name;
        EXPECT_EQ(validateDesktopFile(file), "") << name;

        sorvane::testing::ProcessOptions options;
        // The report's path travels in the environment, because passing it as an argument would
        // spoil the argument count being checked.
        options.environment["SORVANE_TEST_REPORT"] = report.string();
        const auto launched = runProcess({gio, "launch", file.string()}, options);
        ASSERT_EQ(launched.exitCode, 0) << name << ": " << launched.err;
        // gio returns once the program is spawned; the report follows shortly (no speed asserted).
        for (int i = 0; i < 3000 && !std::filesystem::exists(report); ++i) {
            // At most 3000 waits of 10 ms, about 30 seconds; the loop ends as soon as the report
            // appears.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A path split at a blank would change the first line or raise the count above 0.
        EXPECT_EQ(readFile(report), program.string() + "\n0\n") << name;
    }
}

TEST(ExecutableForTest, FindsTheSorvaneOfTheBuildFolderOrTheInstalledLayout) {
    TemporaryFolder folder;
    const std::filesystem::path build = folder.path() / "build" / "src";
    makeExecutable(build / "sorvane-app");
    makeExecutable(build / "sorvane");
    // In a build folder the launcher sits beside the running binary.
    EXPECT_EQ(AutostartEntry::executableFor(build / "sorvane-app"), build / "sorvane");

    const std::filesystem::path prefix = folder.path() / "prefix";
    makeExecutable(prefix / "libexec" / "sorvane" / "sorvane-app");
    makeExecutable(prefix / "bin" / "sorvane");
    // In the installed layout it is two folders up and then in bin: prefix/libexec/sorvane leads
    // to prefix/bin/sorvane.
    EXPECT_EQ(AutostartEntry::executableFor(prefix / "libexec" / "sorvane" / "sorvane-app"),
              prefix / "bin" / "sorvane");

    const std::filesystem::path lonely = folder.path() / "lonely";
    makeExecutable(lonely / "sorvane-app");
    // A sibling of the right name is not enough; without execute bits it is passed over and the
    // bare name is returned.
    writeFile(lonely / "sorvane", "not executable");
    EXPECT_EQ(AutostartEntry::executableFor(lonely / "sorvane-app"), "sorvane") << "left to PATH";
    EXPECT_EQ(AutostartEntry::executableFor({}), "sorvane");
}

} // namespace
} // namespace sorvane
