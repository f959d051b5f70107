#include "platform/linux/x11/X11ClipboardSnapshot.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

using clipboard_snapshot::Budget;
using clipboard_snapshot::Limits;

// What a clipboard holds is saved; what describes or acts on it, or names a server resource that
// dies with its owner, is not.
TEST(ClipboardSnapshotTest, TheContentsFormatsAreSavedOnceAndTheSelectionsOwnQuestionsNever) {
    struct Case {
        const char* name;
        std::vector<std::string> offered;
        std::vector<std::string> saved;
    };
    const std::vector<Case> cases = {
        {"a text",
         {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "UTF8_STRING", "TEXT", "STRING", "text/plain"},
         {"UTF8_STRING", "TEXT", "STRING", "text/plain"}},
        {"an image", {"TARGETS", "image/png", "image/bmp", "PIXMAP", "BITMAP"}, {"image/png", "image/bmp"}},
        {"a file list from a file manager",
         {"TIMESTAMP", "TARGETS", "MULTIPLE", "x-special/gnome-copied-files", "text/uri-list", "DELETE",
          "INSERT_SELECTION", "UTF8_STRING"},
         {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"}},
        {"a password manager's mark is kept with its text",
         {"TARGETS", "x-kde-passwordManagerHint", "UTF8_STRING"},
         {"x-kde-passwordManagerHint", "UTF8_STRING"}},
        {"names listed twice, and an unnamed atom", {"image/png", "", "image/png", "LENGTH"}, {"image/png"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clipboard_snapshot::targetsToSave(c.offered), c.saved);
    }

    // A long list (a hostile owner's) keeps the same rule: the first of each name, in order.
    std::vector<std::string> longList;
    std::vector<std::string> once;
    for (int i = 0; i < 100000; ++i) {
        once.push_back("x-test/" + std::to_string(i));
    }
    longList.insert(longList.end(), once.begin(), once.end());
    longList.insert(longList.end(), once.rbegin(), once.rend());
    EXPECT_EQ(clipboard_snapshot::targetsToSave(longList), once);
}

// The bounds hold to the byte, for one format and all together; past one nothing more is taken.
TEST(ClipboardSnapshotTest, TheBudgetStopsAtEitherBound) {
    Limits limits;
    limits.formatBytes = 100;
    limits.totalBytes = 250;
    Budget budget(limits);
    EXPECT_TRUE(budget.take(0, 60));
    EXPECT_TRUE(budget.take(60, 40)) << "a format of exactly the bound";
    EXPECT_FALSE(budget.take(100, 1)) << "one byte over the format's bound";
    EXPECT_TRUE(budget.take(0, 100));
    EXPECT_EQ(budget.total(), 200u);
    EXPECT_FALSE(budget.take(0, 51)) << "one byte over the total";
    EXPECT_EQ(budget.total(), 200u);
    EXPECT_TRUE(budget.take(0, 50));
    EXPECT_FALSE(budget.take(0, 1));

    ClipboardSnapshot snapshot{
        {{"image/png", "image/png", 8, std::string(10, 'x')}, {"UTF8_STRING", "UTF8_STRING", 8, "abc"}}};
    EXPECT_EQ(snapshot.byteCount(), 13u);
}

} // namespace
} // namespace sorvane
