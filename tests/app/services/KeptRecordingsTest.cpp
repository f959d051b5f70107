#include "app/KeptRecordings.h"

#include "ServicesTestSupport.h"
#include "app/platform/RecordingFiles.h"
#include "support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace sorvane::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TemporaryFolder;

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

/// A recording file in `folder` whose time is `minutesAgo` before now.
fs::path recordingAt(const fs::path& folder, const std::string& name, int minutesAgo) {
    const fs::path file = folder / name;
    testing::writeFile(file, "audio " + name);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
    return file;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const KeptRecordings::Recording& recording : KeptRecordings::list(folder)) {
        names.push_back(recording.file.filename().string());
    }
    return names;
}

TEST(KeptRecordings, AKeptRecordingMovesIntoAPrivateFolderAndOnlyTheNewestStay) {
    TemporaryFolder temporary;
    const fs::path kept = temporary.path() / "data" / "recordings";
    fs::create_directories(kept);
    fs::permissions(kept, fs::perms::all, fs::perm_options::replace); // made by hand, open to all
    recordingAt(kept, "Sorvane-old.m4a", 30);
    recordingAt(kept, "Sorvane-older.m4a", 60);
    recordingAt(kept, "Sorvane-middle.m4a", 10);
    recordingAt(kept, "notes.txt", 90); // not a recording: never listed nor deleted
    const fs::path file = recordingAt(temporary.path(), "Sorvane-new.m4a", 0);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);

    const fs::path moved = KeptRecordings::keep(file, kept, 3);

    EXPECT_EQ(moved, kept / "Sorvane-new.m4a");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testing::readFile(moved), "audio Sorvane-new.m4a");
    EXPECT_EQ(modeOf(kept), 0700u);
    EXPECT_EQ(modeOf(moved), 0600u);
    EXPECT_THAT(namesIn(kept), ElementsAre("Sorvane-new.m4a", "Sorvane-middle.m4a", "Sorvane-old.m4a"));
    EXPECT_TRUE(fs::exists(kept / "notes.txt"));
}

TEST(KeptRecordings, TheJustKeptRecordingStaysEvenWhenItIsNotTheNewest) {
    // A recording whose processing took longer than a later one's is kept after it, with an
    // older time: it is still the one that must not be lost.
    TemporaryFolder temporary;
    const fs::path kept = temporary.path() / "recordings";
    fs::create_directories(kept);
    recordingAt(kept, "Sorvane-b.m4a", 1);
    const fs::path file = recordingAt(temporary.path(), "Sorvane-a.m4a", 5);

    KeptRecordings::keep(file, kept, 1);

    EXPECT_THAT(namesIn(kept), ElementsAre("Sorvane-a.m4a"));
}

// Recordings of every upload format are listed and count toward the bound together; other
// files in the folder are neither listed nor deleted.
TEST(KeptRecordings, RecordingsOfEveryFormatAreKeptTogether) {
    TemporaryFolder temporary;
    const fs::path kept = temporary.path() / "recordings";
    fs::create_directories(kept);
    recordingAt(kept, "Sorvane-a.flac", 10);
    recordingAt(kept, "Sorvane-b.m4a", 20);
    recordingAt(kept, "Sorvane-c.ogg", 30);
    recordingAt(kept, "notes.txt", 40);
    recordingAt(kept, "Sorvane-d.wav", 50);
    const fs::path file = recordingAt(temporary.path(), "Sorvane-new.ogg", 0);

    KeptRecordings::keep(file, kept, 3);

    EXPECT_THAT(namesIn(kept), ElementsAre("Sorvane-new.ogg", "Sorvane-a.flac", "Sorvane-b.m4a"));
    EXPECT_FALSE(fs::exists(kept / "Sorvane-c.ogg"));
    EXPECT_TRUE(fs::exists(kept / "notes.txt"));
    EXPECT_TRUE(fs::exists(kept / "Sorvane-d.wav"));
}

TEST(KeptRecordings, AFileThatCannotBeMovedStaysWhereItIs) {
    TemporaryFolder temporary;
    const fs::path file = recordingAt(temporary.path(), "Sorvane-x.m4a", 0);
    testing::writeFile(temporary.path() / "blocked", "a file where the folder should be");

    EXPECT_THROW(KeptRecordings::keep(file, temporary.path() / "blocked" / "recordings"),
                 fs::filesystem_error);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_THAT(namesIn(temporary.path() / "missing"), ElementsAre());
}

TEST(KeptRecordings, TheLocalFilesKeepUnderTheDataFolderAndRemoveFromDisk) {
    TemporaryFolder temporary;
    LocalRecordingFiles files;
    const fs::path kept = files.keep(recordingAt(temporary.path(), "Sorvane-k.m4a", 0));
    EXPECT_EQ(kept, testing::privateDataHome() / "Sorvane" / "recordings" / "Sorvane-k.m4a");
    EXPECT_TRUE(fs::exists(kept));

    const fs::path gone = recordingAt(temporary.path(), "Sorvane-r.m4a", 0);
    files.remove(gone);
    EXPECT_FALSE(fs::exists(gone));

    // Where it cannot be kept, the file stays and its own path comes back.
    const fs::path missing = temporary.path() / "Sorvane-missing.m4a";
    EXPECT_EQ(files.keep(missing), missing);
    fs::remove(kept);
}

} // namespace
} // namespace sorvane::test
