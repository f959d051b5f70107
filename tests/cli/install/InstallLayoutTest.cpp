#include "platform/linux/desktop/AutostartEntry.h"
#include "support/ChildProcess.h"
#include "support/DesktopFileValidation.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace sorvane {
namespace {

using sorvane::testing::ProcessOptions;
using sorvane::testing::readFile;
using sorvane::testing::runProcess;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::validateDesktopFile;

bool isExecutable(const std::filesystem::path& path) {
    return std::filesystem::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

class InstallLayoutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix = new TemporaryFolder;
        ProcessOptions options;
        options.environment["DESTDIR"] = std::nullopt;
        installed = new sorvane::testing::ProcessResult(runProcess(
            {SORVANE_CMAKE_COMMAND, "--install", SORVANE_BUILD_DIR, "--prefix", prefix->path().string()},
            options));
    }
    static void TearDownTestSuite() {
        delete installed;
        delete prefix;
    }
    void SetUp() override { ASSERT_EQ(installed->exitCode, 0) << installed->out << installed->err; }

    static std::filesystem::path root() { return prefix->path(); }

    static TemporaryFolder* prefix;
    static sorvane::testing::ProcessResult* installed;
};

TemporaryFolder* InstallLayoutTest::prefix = nullptr;
sorvane::testing::ProcessResult* InstallLayoutTest::installed = nullptr;

TEST_F(InstallLayoutTest, PutsTheProgramsTheEntryAndTheIconInTheirPlaces) {
    EXPECT_TRUE(isExecutable(root() / "bin" / "sorvane"));
    EXPECT_TRUE(isExecutable(root() / "libexec" / "sorvane" / "sorvane-app"));
    EXPECT_EQ(readFile(root() / "share" / "applications" / "sorvane.desktop"),
              readFile(SORVANE_DATA_DIR "/sorvane.desktop"));
    EXPECT_EQ(readFile(root() / "share" / "icons" / "hicolor" / "scalable" / "apps" / "sorvane.svg"),
              readFile(SORVANE_DATA_DIR "/icons/hicolor/scalable/apps/sorvane.svg"));
    EXPECT_FALSE(
        readFile(root() / "share" / "icons" / "hicolor" / "scalable" / "apps" / "sorvane.svg").empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(root() / "share" / "man" / "man1" / "sorvane.1.gz"));
    // The documents the program opens (the setup guide, README) are installed; the copyright file
    // and changelog go into the Debian package only.
    const std::filesystem::path doc = root() / "share" / "doc" / "sorvane";
    for (const char* document : {"setup-ja.md", "glossary-ja.md", "README.md"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(doc / document)) << document;
    }
    EXPECT_FALSE(std::filesystem::exists(doc / "copyright"));
    EXPECT_FALSE(std::filesystem::exists(doc / "changelog.gz"));
}

// Where the fcitx5 module is built: its library where the system's fcitx5 keeps its modules (its
// dbus module's folder, /usr/lib/<multiarch>/fcitx5), but under the prefix; its addon file in
// fcitx5's data folder.
TEST_F(InstallLayoutTest, PutsTheFcitx5ModuleIntoFcitx5sFolders) {
    if (!SORVANE_FCITX5_ADDON) {
        GTEST_SKIP()
            << "the fcitx5 module is not built (scripts/install-deps installs fcitx5's development files)";
    }
    std::filesystem::path addons;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
        if (std::filesystem::exists(entry.path() / "fcitx5" / "libdbus.so")) {
            addons = std::filesystem::relative(entry.path() / "fcitx5", "/usr");
        }
    }
    ASSERT_FALSE(addons.empty())
        << "fcitx5's dbus module is not installed (scripts/install-deps installs it)";
    EXPECT_TRUE(std::filesystem::is_regular_file(root() / addons / "sorvane.so")) << addons;
    EXPECT_NE(readFile(root() / "share" / "fcitx5" / "addon" / "sorvane.conf").find("\nLibrary=sorvane\n"),
              std::string::npos);
}

TEST_F(InstallLayoutTest, TheInstalledEntryIsValidAndNamesTheProgramAndIcon) {
    const std::filesystem::path entry = root() / "share" / "applications" / "sorvane.desktop";
    EXPECT_EQ(validateDesktopFile(entry), "");
    const std::vector<std::string> lines = sorvane::testing::splitLines(readFile(entry));
    for (const char* line : {"Type=Application", "Name=Sorvane", "Exec=sorvane", "Icon=sorvane",
                             "StartupNotify=false", "Categories=Utility;Accessibility;"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    for (const char* key : {"Name[ja]=", "Comment=", "Comment[ja]=", "Keywords="}) {
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [key](const std::string& l) { return l.starts_with(key); }),
                  lines.end())
            << key;
    }
}

TEST_F(InstallLayoutTest, TheInstalledSorvaneFindsItsFullProgram) {
    const auto result = runProcess({(root() / "bin" / "sorvane").string(), "--version"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("sorvane ")) << result.out;
}

TEST_F(InstallLayoutTest, StartAtLoginNamesTheInstalledSorvane) {
    const std::filesystem::path fullProgram = root() / "libexec" / "sorvane" / "sorvane-app";
    const std::filesystem::path sorvane = AutostartEntry::executableFor(fullProgram);
    EXPECT_EQ(sorvane, root() / "bin" / "sorvane");
    TemporaryFolder config;
    const std::filesystem::path file = config.path() / "autostart" / "sorvane.desktop";
    ASSERT_TRUE(AutostartEntry(file, sorvane).setEnabled(true));
    EXPECT_EQ(validateDesktopFile(file), "");
}

} // namespace
} // namespace sorvane
