// The Debian packages that the fixture test sorvane_package_build makes with cpack: sorvane's
// control fields, its files, and that the programs unpacked from it run and find each other; where
// the fcitx5 module is built, the module's package sorvane-fcitx5 beside it.

#include "support/ChildProcess.h"

#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::runProcess;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The build compiles both paths in; these tests read the finished packages and don't make them.
const std::filesystem::path packageFile = SORVANE_PACKAGE_FILE;
/// Empty where the fcitx5 module is not built.
const std::filesystem::path fcitx5PackageFile = SORVANE_FCITX5_PACKAGE_FILE;

/// A control field of the package, without the trailing line feed.
std::string controlField(const std::string& field, const std::filesystem::path& file = packageFile) {
    // Asked for a single field, dpkg-deb prints its value without the field's name. The exit code
    // is checked with EXPECT because ASSERT can't be used in a function that returns a value; a
    // failed call therefore marks the test failed and still returns what was printed.
    const ProcessResult result = runProcess({SORVANE_DPKG_DEB, "--field", file.string(), field});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::string value = result.out;
    while (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

/// The package's file mode (permission bits) per path: "./usr/bin/sorvane" -> 0755.
std::map<std::string, unsigned> listedModes(const std::filesystem::path& file = packageFile) {
    const ProcessResult result = runProcess({SORVANE_DPKG_DEB, "--contents", file.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, unsigned> modes;
    for (const std::string& line : splitLines(result.out)) {
        // drwxr-xr-x root/root 0 2026-12-16 12:00 ./usr/
        std::istringstream fields(line);
        // Extraction splits at white space, so a path is read up to its first space. The names
        // compared in these tests have none.
        std::string permissions, owner, size, date, time, path;
        fields >> permissions >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        unsigned mode = 0;
        // Index 0 is the file type and is skipped; the next nine characters each shift in one bit,
        // set unless the character is a dash. For example -rw-r--r-- gives 110100100 in binary,
        // which is 0644.
        for (std::size_t i = 1; i < permissions.size() && i <= 9; ++i) {
            mode = (mode << 1) | (permissions[i] == '-' ? 0u : 1u);
        }
        modes[path] = mode;
    }
    return modes;
}

// Unpacks sorvane's package once into a temporary folder that the tests of this suite share, then
// checks in SetUp() that this worked. Tests read the folder through usr() and start the program in
// it through sorvane(); none should change the unpacked files, since later tests see the same
// ones.
class DebianPackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TemporaryFolder;
        // The result is stored rather than checked here, so that SetUp() can report a failure in
        // each test, with dpkg-deb's own message.
        unpacked = new ProcessResult(
            runProcess({SORVANE_DPKG_DEB, "-x", packageFile.string(), root->path().string()}));
    }
    static void TearDownTestSuite() {
        delete unpacked;
        delete root;
    }
    void SetUp() override {
        // Checked before the exit code: with no package file the unpacking fails as well, and this
        // message says how to get the file.
        ASSERT_TRUE(std::filesystem::is_regular_file(packageFile))
            << packageFile
            << " is missing: the test sorvane_package_build makes it (ctest -R sorvane_package)";
        ASSERT_EQ(unpacked->exitCode, 0) << unpacked->err;
    }

    static std::filesystem::path usr() { return root->path() / "usr"; }

    /// Runs the unpacked `sorvane` with a home of its own.
    static ProcessResult sorvane(const std::vector<std::string>& args, const TemporaryFolder& home) {
        std::vector<std::string> argv{(usr() / "bin" / "sorvane").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        // The XDG folders are set beside HOME because a value inherited from the desktop session
        // would take precedence over the default below HOME. The caller owns the folder and can
        // put files in it before the run, as the diagnose test does with data/Sorvane.
        options.environment = {
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
        };
        return runProcess(argv, options);
    }

    static TemporaryFolder* root;
    static ProcessResult* unpacked;
};

TemporaryFolder* DebianPackageTest::root = nullptr;
ProcessResult* DebianPackageTest::unpacked = nullptr;

TEST_F(DebianPackageTest, TheControlFieldsNameTheVersionAndTheComputedDependencies) {
    EXPECT_EQ(controlField("Package"), "sorvane");
    EXPECT_EQ(controlField("Version"), SORVANE_VERSION);
    EXPECT_EQ(controlField("Architecture"), SORVANE_DEBIAN_ARCHITECTURE);
    EXPECT_EQ(controlField("Section"), "utils");
    EXPECT_THAT(controlField("Maintainer"), HasSubstr("<"));
    EXPECT_THAT(controlField("Description"), StartsWith("push-to-talk voice input"));
    // dpkg-shlibdeps looked at the programs: the libraries they link are there, with versions.
    const std::string depends = controlField("Depends");
    // The entries with "(>=" require a version bound. The others match the start of a name, so a
    // package with a suffix, such as libcurl4t64, passes too.
    for (const char* library : {"libc6 (>=", "libstdc++6 (>=", "libqt6widgets6", "libavformat", "libcurl4",
                                "libpulse0", "libsecret-1-0"}) {
        EXPECT_THAT(depends, HasSubstr(library));
    }
    EXPECT_EQ(packageFile.filename().string(),
              std::string("sorvane_") + SORVANE_VERSION + "_" + SORVANE_DEBIAN_ARCHITECTURE + ".deb");
}

TEST_F(DebianPackageTest, HoldsTheInstalledFilesTheManualPageAndTheDebianDocuments) {
    // Compared as a whole map with the files found: a missing file, an extra one or a different
    // mode fails the test. A file newly installed by the build needs its line here.
    const std::map<std::string, unsigned> expected{
        {"./usr/bin/sorvane", 0755},
        {"./usr/libexec/sorvane/sorvane-app", 0755},
        {"./usr/share/applications/sorvane.desktop", 0644},
        {"./usr/share/icons/hicolor/scalable/apps/sorvane.svg", 0644},
        {"./usr/share/man/man1/sorvane.1.gz", 0644},
        {"./usr/share/doc/sorvane/copyright", 0644},
        {"./usr/share/doc/sorvane/changelog.gz", 0644},
        {"./usr/share/doc/sorvane/README.md", 0644},
        {"./usr/share/doc/sorvane/setup-ja.md", 0644},
        {"./usr/share/doc/sorvane/glossary-ja.md", 0644},
    };
    std::map<std::string, unsigned> files;
    for (const auto& [path, mode] : listedModes()) {
        // The listing ends folder names with a slash. Folders are checked for mode and place but
        // kept out of the comparison, so the expected map names files alone.
        if (path.ends_with('/')) {
            EXPECT_EQ(mode, 0755u) << path;
            EXPECT_TRUE(path == "./" || path.starts_with("./usr/")) << path;
        } else {
            files[path] = mode;
        }
    }
    EXPECT_EQ(files, expected);
    EXPECT_EQ(sorvane::testing::readFile(usr() / "share" / "applications" / "sorvane.desktop"),
              sorvane::testing::readFile(SORVANE_DATA_DIR "/sorvane.desktop"));
    EXPECT_EQ(sorvane::testing::readFile(usr() / "share" / "doc" / "sorvane" / "copyright"),
              sorvane::testing::readFile(SORVANE_DATA_DIR "/debian/copyright"));
}

TEST_F(DebianPackageTest, TheNewestChangelogEntryIsThisVersion) {
    const ProcessResult changelog =
        runProcess({SORVANE_GZIP, "-dc", (usr() / "share/doc/sorvane/changelog.gz").string()});
    ASSERT_EQ(changelog.exitCode, 0) << changelog.err;
    // A Debian changelog has its newest entry first. The closing parenthesis makes the whole
    // version match: for 1.2, an entry that starts with "sorvane (1.2.1) " fails.
    EXPECT_THAT(changelog.out, StartsWith(std::string("sorvane (") + SORVANE_VERSION + ") "))
        << "add an entry for the new version on top of data/debian/changelog.in";
    // The line that signs an entry has the maintainer between " -- " and two spaces before the
    // date; the text must equal the control field exactly.
    EXPECT_THAT(changelog.out, HasSubstr("\n -- " + controlField("Maintainer") + "  "));
}

TEST_F(DebianPackageTest, TheProgramsAreStripped) {
    for (const char* program : {"bin/sorvane", "libexec/sorvane/sorvane-app"}) {
        const ProcessResult sections =
            runProcess({SORVANE_READELF, "--section-headers", (usr() / program).string()});
        // This has to stop the test: the two checks below look for absent text and would pass on
        // the empty output of a failed readelf.
        ASSERT_EQ(sections.exitCode, 0) << sections.err;
        EXPECT_THAT(sections.out, Not(HasSubstr(".debug_info"))) << program;
        EXPECT_THAT(sections.out, Not(HasSubstr(".symtab"))) << program;
    }
}

TEST_F(DebianPackageTest, TheManualPageNamesEveryCommandAndFormatsCleanly) {
    const ProcessResult page =
        runProcess({SORVANE_GZIP, "-dc", (usr() / "share/man/man1/sorvane.1.gz").string()});
    ASSERT_EQ(page.exitCode, 0) << page.err;
    EXPECT_THAT(page.out, StartsWith(".TH SORVANE 1 "));
    EXPECT_THAT(page.out, HasSubstr(std::string("\"Sorvane ") + SORVANE_VERSION + "\""));

    TemporaryFolder home;
    // The program's own help is the list of commands to look for, so a command added to the
    // program without a manual entry fails here.
    const ProcessResult help = sorvane({"--help"}, home);
    ASSERT_EQ(help.exitCode, 0) << help.err;
    const std::vector<std::string> lines = splitLines(help.out);
    auto line = std::find(lines.begin(), lines.end(), "Subcommands:");
    ASSERT_NE(line, lines.end()) << help.out;
    int commands = 0;
    for (++line; line != lines.end() && !line->empty(); ++line) {
        // Cuts the name out after an indent of two: in "  diagnose  text" the next space is at 10,
        // so 8 characters are taken from index 2. Without a space after the name, the rest of the
        // line is taken.
        const std::string name = line->substr(2, line->find(' ', 2) - 2);
        EXPECT_THAT(page.out, HasSubstr("\n.B sorvane " + name)) << "the synopsis lacks " << name;
        EXPECT_THAT(page.out, HasSubstr("\n.TP\n\\fB" + name)) << "COMMANDS lacks " << name;
        ++commands;
    }
    // Guards the loop above: if the layout of the help changed and no command were read, the
    // checks inside it would pass without running.
    EXPECT_GE(commands, 6) << help.out;
    for (const char* section :
         {"\n.SH OPTIONS\n", "\n.SH EXIT STATUS\n", "\n.SH ENVIRONMENT\n", "\n.SH FILES\n"}) {
        EXPECT_THAT(page.out, HasSubstr(section));
    }

    // The way lintian formats it: groff's warnings come on standard error.
    const std::string man = SORVANE_MAN;
    // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing; running that
    // as a program would give a far less clear failure.
    ASSERT_FALSE(man.empty() || man.ends_with("NOTFOUND"))
        << "man is not installed (scripts/install-deps installs it)";
    ProcessOptions options;
    // A fixed locale and width keep the formatting, and with it any warning about line breaks,
    // independent of the terminal that runs the test.
    options.environment = {{"LC_ALL", "C.UTF-8"}, {"MANROFFSEQ", ""}, {"MANWIDTH", "80"}};
    const ProcessResult formatted = runProcess({man, "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                                                (usr() / "share/man/man1/sorvane.1.gz").string()},
                                               options);
    // A groff warning need not make man fail, so the exit code alone isn't enough and standard
    // error is compared as well.
    EXPECT_EQ(formatted.exitCode, 0);
    EXPECT_EQ(formatted.err, "");
}

TEST_F(DebianPackageTest, TheUnpackedSorvaneShowsItsVersion) {
    TemporaryFolder home;
    const ProcessResult result = sorvane({"--version"}, home);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, std::string("sorvane ") + SORVANE_VERSION + "\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(DebianPackageTest, TheUnpackedSorvaneHandsDiagnoseToItsFullProgram) {
    TemporaryFolder home;
    // A key in secrets.env, so that the check does not turn to the keyring.
    writeFile(home.path() / "data" / "Sorvane" / "secrets.env",
              "GROQ_API_KEY=gsk_package_test_placeholder\n");
    const ProcessResult result = sorvane({"diagnose"}, home);
    EXPECT_FALSE(result.hung);
    // Both codes are accepted because the hand-over is under test, not what the diagnosis finds on
    // this machine; the heading of the report below shows that it ran.
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode << result.err;
    EXPECT_THAT(result.out, StartsWith("診断結果: ")) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("sorvane-app")));
    // Both streams are searched, since a diagnosis that mentions the key's source must not print
    // the key itself.
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("gsk_package_test_placeholder")));
}

// sorvane recommends the fcitx5 module's package and needs nothing of fcitx5 itself.
TEST_F(DebianPackageTest, RecommendsTheFcitx5ModuleAndDependsOnNothingOfFcitx5) {
    if (fcitx5PackageFile.empty()) {
        GTEST_SKIP()
            << "the fcitx5 module is not built (scripts/install-deps installs fcitx5's development files)";
    }
    // The whole field is compared, so its order and alternatives count too. As a recommendation,
    // the module can be left out without blocking sorvane's installation.
    EXPECT_EQ(controlField("Recommends"), "ca-certificates, pulseaudio | pipewire-pulse, sorvane-fcitx5");
    EXPECT_THAT(controlField("Depends"), Not(HasSubstr("fcitx")));
}

/// The folder the system's fcitx5 loads its modules from: where its dbus module is.
std::filesystem::path fcitx5AddonFolder() {
    // Looks one level below /usr/lib, where Debian has its folders per architecture, such as
    // x86_64-linux-gnu. The first match wins; without one the path is empty, which the caller has
    // to check.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
        if (std::filesystem::exists(entry.path() / "fcitx5" / "libdbus.so")) {
            return entry.path() / "fcitx5";
        }
    }
    return {};
}

// Does for the module's package what DebianPackageTest does for sorvane's, but the module is
// optional: where it isn't built, nothing is unpacked, the result stays null and the tests are
// skipped.
class DebianFcitx5PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TemporaryFolder;
        if (!fcitx5PackageFile.empty()) {
            unpacked = new ProcessResult(
                runProcess({SORVANE_DPKG_DEB, "-x", fcitx5PackageFile.string(), root->path().string()}));
        }
    }
    static void TearDownTestSuite() {
        // Null where the module isn't built, which delete accepts.
        delete unpacked;
        unpacked = nullptr;
        delete root;
    }
    void SetUp() override {
        // Must come first: skipping returns from SetUp() before the null result is dereferenced
        // below.
        if (fcitx5PackageFile.empty()) {
            GTEST_SKIP() << "the fcitx5 module is not built (scripts/install-deps installs fcitx5's "
                            "development files)";
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(fcitx5PackageFile))
            << fcitx5PackageFile
            << " is missing: the test sorvane_package_build makes it (ctest -R sorvane_package)";
        ASSERT_EQ(unpacked->exitCode, 0) << unpacked->err;
    }

    static TemporaryFolder* root;
    static ProcessResult* unpacked;
};

TemporaryFolder* DebianFcitx5PackageTest::root = nullptr;
ProcessResult* DebianFcitx5PackageTest::unpacked = nullptr;

TEST_F(DebianFcitx5PackageTest, TheControlFieldsNameFcitx5sLibrariesAndItsDBusModule) {
    const auto field = [](const std::string& name) { return controlField(name, fcitx5PackageFile); };
    EXPECT_EQ(field("Package"), "sorvane-fcitx5");
    // A binary package names its source when the two names differ; both packages come from the
    // source sorvane.
    EXPECT_EQ(field("Source"), "sorvane");
    EXPECT_EQ(field("Version"), SORVANE_VERSION);
    EXPECT_EQ(field("Architecture"), SORVANE_DEBIAN_ARCHITECTURE);
    EXPECT_EQ(field("Maintainer"), controlField("Maintainer"));
    EXPECT_THAT(field("Description"), StartsWith("fcitx5 module"));
    // dpkg-shlibdeps looked at the module: fcitx5's core library, with its version; fcitx5's dbus
    // module, which no library names.
    const std::string depends = field("Depends");
    for (const char* dependency : {"fcitx5-modules", "libfcitx5core7 (>=", "libstdc++6 (>="}) {
        EXPECT_THAT(depends, HasSubstr(dependency));
    }
    // The bare name also rules out a dependency on sorvane's own package: sorvane recommends the
    // module, and the module doesn't require sorvane in return.
    for (const char* sorvanes : {"libqt6", "libcurl", "libpulse", "sorvane"}) {
        EXPECT_THAT(depends, Not(HasSubstr(sorvanes)));
    }
    EXPECT_EQ(field("Recommends"), "");
    EXPECT_EQ(field("Suggests"), "");
    EXPECT_EQ(field("Enhances"), "fcitx5");
    EXPECT_EQ(fcitx5PackageFile.filename().string(),
              std::string("sorvane-fcitx5_") + SORVANE_VERSION + "_" + SORVANE_DEBIAN_ARCHITECTURE + ".deb");
}

TEST_F(DebianFcitx5PackageTest, HoldsTheModuleWhereFcitx5LooksForItAndTheDebianDocuments) {
    const std::filesystem::path addons = fcitx5AddonFolder();
    ASSERT_FALSE(addons.empty())
        << "fcitx5's dbus module is not installed (scripts/install-deps installs it)";
    // The listing's paths start with a dot: /usr/lib/x86_64-linux-gnu/fcitx5 becomes
    // ./usr/lib/x86_64-linux-gnu/fcitx5/sorvane.so. Deriving it from the installed fcitx5 ties the
    // package to the folder that this system's fcitx5 really uses.
    const std::string library = "." + (addons / "sorvane.so").string();
    const std::map<std::string, unsigned> expected{
        {library, 0644},
        {"./usr/share/fcitx5/addon/sorvane.conf", 0644},
        {"./usr/share/doc/sorvane-fcitx5/copyright", 0644},
        {"./usr/share/doc/sorvane-fcitx5/changelog.gz", 0644},
    };
    std::map<std::string, unsigned> files;
    for (const auto& [path, mode] : listedModes(fcitx5PackageFile)) {
        if (path.ends_with('/')) {
            EXPECT_EQ(mode, 0755u) << path;
        } else {
            files[path] = mode;
        }
    }
    EXPECT_EQ(files, expected);
    EXPECT_EQ(sorvane::testing::readFile(root->path() / "usr/share/doc/sorvane-fcitx5/copyright"),
              sorvane::testing::readFile(SORVANE_DATA_DIR "/debian/copyright"));

    // The addon file names the library, a module that fcitx5 loads at its start, after its dbus
    // module.
    const std::vector<std::string> lines =
        splitLines(sorvane::testing::readFile(root->path() / "usr/share/fcitx5/addon/sorvane.conf"));
    // Whole lines are compared, so a longer value such as "Library=sorvane2" would not count.
    for (const char* line : {"[Addon]", "Type=SharedLibrary", "Library=sorvane", "Category=Module",
                             "OnDemand=False", "[Addon/Dependencies]", "0=dbus"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }

    // Stripped, and fcitx5's entry point is what it exports.
    const std::string unpackedLibrary = (root->path() / library.substr(2)).string();
    const ProcessResult sections = runProcess({SORVANE_READELF, "--section-headers", unpackedLibrary});
    ASSERT_EQ(sections.exitCode, 0) << sections.err;
    EXPECT_THAT(sections.out, Not(HasSubstr(".debug_info")));
    EXPECT_THAT(sections.out, Not(HasSubstr(".symtab")));
    // Without --wide readelf may shorten long symbol names, and both checks below need them whole.
    const ProcessResult symbols = runProcess({SORVANE_READELF, "--dyn-syms", "--wide", unpackedLibrary});
    ASSERT_EQ(symbols.exitCode, 0) << symbols.err;
    EXPECT_THAT(symbols.out, HasSubstr(" fcitx_addon_factory_instance"));
    // Mangled C++ names contain their namespace, as in _ZN7sorvane, so a function of the module
    // left visible would show up in this table.
    EXPECT_THAT(symbols.out, Not(HasSubstr("sorvane"))) << "the module exports its own functions";
}

} // namespace
} // namespace sorvane
