/*
 * Checks atomic file writing on a real temporary folder: the mode of the result, what happens to
 * symbolic links, and what is left on disk. An empty string from the writer means success, other
 * text is the failure message. Besides the contents, the tests compare whole folder listings,
 * which is how a leftover temporary file would be noticed.
 */
#include "core/util/AtomicFile.h"

#include "support/ChildProcess.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using sorvane::testing::readFile;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;

// Sorted because directory iteration has no fixed order. Hidden files are listed too, so a
// temporary file with a leading dot would still show up.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// stat follows links, so a link yields its target's mode. The mask drops the file type bits. If
// stat fails, the test is marked failed but goes on with mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Each caller names the mode its file needs (settings 0600, desktop entries 0644, the history's
// index 0600); the umask takes nothing away.
TEST(AtomicFile, TheFileGetsExactlyTheModeAskedForAndNoTemporaryFileStays) {
    TemporaryFolder folder;
    // Under this umask a file created with 0644 would end up as 0600, so the requested mode has to
    // hold despite it. The umask belongs to the whole process, hence the restore after the loop.
    const mode_t umask = ::umask(0077);
    for (const mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}}) {
        SCOPED_TRACE(mode);
        // The folder "new" does not exist before the first write, which has to create it. The name
        // carries the mode in decimal: 0600 gives file-384.
        const fs::path file = folder.path() / "new" / ("file-" + std::to_string(mode));
        EXPECT_EQ(writeFileAtomically(file, "one\n", mode), "");
        EXPECT_EQ(modeOf(file), mode);
        EXPECT_EQ(writeFileAtomically(file, "two\n", mode), "");
        EXPECT_EQ(readFile(file), "two\n");
    }
    ::umask(umask);
    EXPECT_EQ(namesIn(folder.path() / "new"), (std::vector<std::string>{"file-384", "file-416", "file-420"}));
}

TEST(AtomicFile, ASymbolicLinkIsReplacedOrWrittenThroughAsTheCallerAsks) {
    struct Case {
        const char* name;
        AtomicFileLink link;
        const char* linkTarget; ///< what the link at "file" holds
        bool linkStays;
        const char* targetAfter; ///< the contents of dotfiles/real afterwards
    };
    const Case cases[] = {
        {"a desktop entry linked to another's copy: the link is replaced", AtomicFileLink::replace,
         "dotfiles/real", false, "old\n"},
        {"settings kept in a dotfile folder: written through", AtomicFileLink::writeThrough, "dotfiles/real",
         true, "new\n"},
        {"through a link to a link", AtomicFileLink::writeThrough, "chain", true, "new\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const fs::path real = folder.path() / "dotfiles" / "real";
        writeFile(real, "old\n");
        fs::create_symlink("dotfiles/real", folder.path() / "chain");
        const fs::path file = folder.path() / "file";
        fs::create_symlink(c.linkTarget, file);

        EXPECT_EQ(writeFileAtomically(file, "new\n", 0600, c.link), "");
        EXPECT_EQ(fs::is_symlink(file), c.linkStays);
        EXPECT_EQ(readFile(file), "new\n");
        // Reading through the link gives the new text in either case; only the real file tells
        // whether the link was replaced or followed.
        EXPECT_EQ(readFile(real), c.targetAfter);
        if (c.linkStays) {
            // read_symlink resolves one level, so the last case must still give "chain", not the
            // path behind it.
            EXPECT_EQ(fs::read_symlink(file), c.linkTarget) << "the link is as it was";
            EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"chain", "dotfiles", "file"}));
            EXPECT_EQ(namesIn(real.parent_path()), std::vector<std::string>{"real"})
                << "the temporary file was made beside the target and renamed over it";
        }
    }
}

// A link that leads nowhere may lead into a folder on a drive not mounted now, or to a file the
// user's dotfile repository has not checked out: writing there would leave a stray file, and
// replacing the link would break the user's setup. Neither happens; the caller is told.
TEST(AtomicFile, ALinkThatLeadsNowhereIsNotWrittenThrough) {
    struct Case {
        const char* name;
        const char* target;
        const char* because;
    };
    // The loop works because the link is itself named "file" and so points at itself.
    const Case cases[] = {
        {"a file that does not exist", "dotfiles/gone", "No such file or directory"},
        {"a folder that does not exist", "unmounted/drive/settings.ini", "No such file or directory"},
        {"a loop", "file", "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        fs::create_directory(folder.path() / "dotfiles");
        const fs::path file = folder.path() / "file";
        fs::create_symlink(c.target, file);
        const std::string failure = writeFileAtomically(file, "new\n", 0600, AtomicFileLink::writeThrough);
        EXPECT_EQ(failure, file.string() + " is a symbolic link to " + c.target +
                               ", which cannot be followed (" + c.because + "); the link is left as it is");
        EXPECT_TRUE(fs::is_symlink(file));
        EXPECT_EQ(fs::read_symlink(file), c.target);
        // Neither the missing target folder nor a temporary file may appear beside the link.
        EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"dotfiles", "file"}))
            << "nothing created";
        EXPECT_TRUE(fs::is_empty(folder.path() / "dotfiles"));
    }
}

} // namespace
} // namespace sorvane
