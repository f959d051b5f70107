// The toggle protocol's pure parts (messages, sanitizing, the runtime folder's path) and the checks
// on the runtime folder.

#include "platform/linux/ipc/ToggleProtocol.h"

#include "IpcTestSupport.h"
#include "app/Paths.h"
#include "support/ChildProcess.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {
namespace {

using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;
namespace Protocol = ToggleProtocol;

TEST(ToggleProtocolRequest, AcceptsExactlyTheTagsOfKeysAndTheMenu) {
    // The comparison covers the order as well as the tags, so adding or moving a tag in the
    // protocol must be repeated here.
    const std::vector<std::string_view> expected = {"carbon-hotkey", "f19-hotkey",         "enter-stop",
                                                    "fn-long-press", "direct-fn-eventtap", "menu"};
    EXPECT_EQ(
        std::vector<std::string_view>(Protocol::acceptedSources().begin(), Protocol::acceptedSources().end()),
        expected);
    for (const std::string_view tag : expected) {
        SCOPED_TRACE(tag);
        const std::string request = Protocol::encodeRequest(tag);
        EXPECT_EQ(request, "toggle " + std::string(tag) + "\n");
        // parseRequest takes the line without its line feed, which encodeRequest has added; the
        // last character is cut off before the round trip.
        const Protocol::Request parsed =
            Protocol::parseRequest(std::string_view(request).substr(0, request.size() - 1));
        EXPECT_EQ(parsed.status, Protocol::Request::Status::accepted);
        EXPECT_EQ(parsed.source, tag);
    }
}

TEST(ToggleProtocolRequest, RefusesEverythingElse) {
    using Status = Protocol::Request::Status;
    // The cases mark where one refusal turns into the other. Without the exact start "toggle " and
    // at least one character after it, a line is malformed. Whatever follows that start is
    // compared as it stands: "toggle  menu" asks for the tag " menu" and "toggle menu\r" for
    // "menu\r", and both are unknown sources, as nothing is trimmed.
    const struct {
        std::string line;
        Status status;
    } cases[] = {
        {"", Status::malformed},
        {"toggle", Status::malformed},
        {"toggle ", Status::malformed},
        {"Toggle menu", Status::malformed},
        {" toggle menu", Status::malformed},
        {"start menu", Status::malformed},
        {"togglemenu", Status::malformed},
        {"toggle MENU", Status::unknownSource},
        {"toggle menu ", Status::unknownSource},
        {"toggle  menu", Status::unknownSource},
        {"toggle menu\r", Status::unknownSource},
        {std::string("toggle menu\0x", 13), Status::unknownSource},
        {"toggle conversation-mode-start", Status::unknownSource},
        {"toggle conversation-mode-cancel", Status::unknownSource},
        {"toggle conversation-mode-auto", Status::unknownSource},
        {"toggle menu menu", Status::unknownSource},
    };
    for (const auto& c : cases) {
        // Some lines hold a zero byte or a carriage return, so the trace shows them escaped.
        SCOPED_TRACE(Protocol::sanitized(c.line));
        const Protocol::Request parsed = Protocol::parseRequest(c.line);
        EXPECT_EQ(parsed.status, c.status);
        // A refused request leaves the source empty, for an unknown tag too, so a caller cannot
        // pass on the refused text by mistake.
        EXPECT_EQ(parsed.source, "");
    }
}

TEST(ToggleProtocolRequest, RejectionsAreOneLine) {
    EXPECT_EQ(Protocol::encodeRejection("unknown-source"), "error unknown-source\n");
    EXPECT_EQ(Protocol::acceptedReply, "ok\n");
}

TEST(ToggleProtocolSanitized, KeepsPrintableAsciiAndEscapesTheRest) {
    // The double quote and the backslash are escaped although they are printable: the log puts
    // this text between quotes, and a bare backslash could pass for the start of an escape. Text
    // exactly at the limit stays whole ("abc" with 3), while "abcdef" with 3 is cut and gets three
    // dots.
    const struct {
        std::string bytes;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"toggle menu", 32, "toggle menu"},
        {"a\nb\r\tc", 32, "a\\x0ab\\x0d\\x09c"},
        {"\x1b[31mred", 32, "\\x1b[31mred"},
        {"say \"hi\" \\o/", 32, "say \\x22hi\\x22 \\x5co/"},
        {"\xe9\x8c\xb2", 32, "\\xe9\\x8c\\xb2"},
        {std::string("a\0b", 3), 32, "a\\x00b"},
        {"\x7f", 32, "\\x7f"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Protocol::sanitized(c.bytes, c.limit), c.expected);
    }
}

/// Sets or removes environment variables for the life of the object.
class EnvironmentChange {
public:
    // Saves each old value before changing it. The value is copied because a later setenv may
    // overwrite the memory getenv points to. A map holds each name once, so a saved value cannot
    // be one that this object has set itself.
    explicit EnvironmentChange(const std::map<std::string, std::optional<std::string>>& changes) {
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    // A variable that was unset before was saved as nullopt and is removed again, which differs
    // from setting it to an empty string.
    ~EnvironmentChange() {
        for (const auto& [name, value] : saved_) {
            apply(name, value);
        }
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ToggleProtocolRuntimeFolder, FollowsXdgRuntimeDirElseAPerUserTemporaryFolder) {
    const std::string uid = std::to_string(::getuid());
    // An empty or relative value counts as not set, and the search moves on: "run/user" falls
    // through to TMPDIR and gives /var/tmp, and a relative TMPDIR falls through to /tmp. The user
    // id is part of the name just in the shared temporary folders, not under XDG_RUNTIME_DIR.
    const struct {
        const char* name;
        std::optional<std::string> runtime;
        std::optional<std::string> tmpdir;
        std::filesystem::path expected;
    } cases[] = {
        {"runtime dir", "/run/user/1000", "/var/tmp", "/run/user/1000/Sorvane"},
        {"no runtime dir", std::nullopt, "/var/tmp", "/var/tmp/Sorvane-" + uid},
        {"relative runtime dir is ignored", "run/user", "/var/tmp", "/var/tmp/Sorvane-" + uid},
        {"empty runtime dir is ignored", "", std::nullopt, "/tmp/Sorvane-" + uid},
        {"relative TMPDIR is ignored", std::nullopt, "tmp", "/tmp/Sorvane-" + uid},
        {"nothing set", std::nullopt, std::nullopt, "/tmp/Sorvane-" + uid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so each case starts from the real environment; nullopt
        // removes the variable.
        const EnvironmentChange environment({{"XDG_RUNTIME_DIR", c.runtime}, {"TMPDIR", c.tmpdir}});
        EXPECT_EQ(Protocol::runtimeFolder(), c.expected);
        // The client and the application each work out the folder; if the two differed, a toggle
        // would look for the socket in the wrong place.
        EXPECT_EQ(Protocol::runtimeFolder(), Paths::runtimeFolder())
            << "the application names the same folder";
    }
    // The folder need not exist, as the paths are only joined.
    EXPECT_EQ(Protocol::lockPath("/run/user/7/Sorvane"), "/run/user/7/Sorvane/instance.lock");
    EXPECT_EQ(Protocol::socketPath("/run/user/7/Sorvane"), "/run/user/7/Sorvane/toggle.sock");
}

// Uses lstat, so a symbolic link is reported as a link and not as its target. If the call fails,
// the expectation fails and the mode returned is 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

/// Sets the umask for the life of the object.
class UmaskChange {
public:
    // umask returns the mask it replaces, which is the only way to learn it here. The mask belongs
    // to the whole process, so it must be put back.
    explicit UmaskChange(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskChange() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(ToggleProtocolFolderCheck, CreatesAPrivateFolderWhateverTheUmask) {
    // Mask 0 would show a folder created with too many permissions. Mask 0777 strips every bit
    // from a newly made folder, so finding 0700 shows that the mode does not depend on the mask.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        TemporaryFolder base;
        const std::filesystem::path folder = base.path() / "Sorvane";
        {
            // The inner block puts the mask back before the checks below.
            const UmaskChange umask(mask);
            const Protocol::FolderCheck check = Protocol::checkFolder(folder, true);
            EXPECT_EQ(check.status, Protocol::FolderCheck::Status::ready) << check.problem;
            EXPECT_EQ(check.problem, "");
        }
        EXPECT_TRUE(S_ISDIR(modeOf(folder)));
        // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so an extra one
        // of these would fail the test too.
        EXPECT_EQ(modeOf(folder) & 07777, 0700);
        EXPECT_EQ(Protocol::checkFolder(folder, true).status, Protocol::FolderCheck::Status::ready)
            << "an existing private folder is fine";
        EXPECT_EQ(Protocol::checkFolder(folder, false).status, Protocol::FolderCheck::Status::ready);
    }
}

TEST(ToggleProtocolFolderCheck, MissingFolderIsReportedOrCreated) {
    TemporaryFolder base;
    EXPECT_EQ(Protocol::checkFolder(base.path() / "Sorvane", false).status,
              Protocol::FolderCheck::Status::missing);
    EXPECT_FALSE(std::filesystem::exists(base.path() / "Sorvane")) << "only checked, not created";
    // The parent "gone" does not exist: just the last folder of the path is created, and a missing
    // parent is a failure, not the status missing.
    const Protocol::FolderCheck noParent = Protocol::checkFolder(base.path() / "gone" / "Sorvane", true);
    EXPECT_EQ(noParent.status, Protocol::FolderCheck::Status::failed);
    EXPECT_NE(noParent.problem.find("cannot create the runtime folder"), std::string::npos)
        << noParent.problem;
}

TEST(ToggleProtocolFolderCheck, RefusesAFolderOthersCouldHavePreparedOrCanEnter) {
    // Each case prepares the path in its own way and gives a part of the message it must lead to.
    // needsRoot defaults to false, so only the case that gives the folder away sets it.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        const char* problem;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"open to all",
         [](const auto& p) {
             // The mode is set in a second step because the umask cuts the one used at creation:
             // under 022 the folder would get 0755, not 0777.
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0777);
         },
         "is open to others (mode 0777); make it private with 'chmod 700 "},
        {"readable by others",
         [](const auto& p) {
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0755);
         },
         "is open to others (mode 0755)"},
        {"group may enter",
         [](const auto& p) {
             // Search permission for the group is enough for a refusal, even though the group can
             // neither list nor write.
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0710);
         },
         "is open to others (mode 0710)"},
        {"sticky and open",
         [](const auto& p) {
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 01777);
         },
         "is open to others (mode 1777)"},
        {"symbolic link to a private folder",
         [](const auto& p) {
             // The target is private and would pass by itself, so the refusal must come from
             // looking at the link and not through it.
             std::filesystem::create_directory(p.string() + "-real");
             ::chmod((p.string() + "-real").c_str(), 0700);
             std::filesystem::create_directory_symlink(p.string() + "-real", p);
         },
         "is a symbolic link"},
        {"a file", [](const auto& p) { writeFile(p, "x"); }, "is not a folder"},
        {"someone else's",
         [](const auto& p) {
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // The mode is already 0700, which leaves the owner as the one reason to refuse.
             EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "belongs to user 65534, not to you", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !sorvane::testing::runningAsRoot()) {
            std::printf("skipped '%s': needs root to give the folder to another user\n", c.name);
            // Moves on to the next case; GTEST_SKIP would leave the whole test.
            continue;
        }
        TemporaryFolder base;
        const std::filesystem::path folder = base.path() / "Sorvane";
        c.prepare(folder);
        const mode_t before = modeOf(folder);
        // Asking for creation must not repair a bad folder or replace it, so both ways have to
        // give the same refusal.
        for (const bool create : {true, false}) {
            const Protocol::FolderCheck check = Protocol::checkFolder(folder, create);
            EXPECT_EQ(check.status, Protocol::FolderCheck::Status::unsafe);
            EXPECT_NE(check.problem.find(folder.string()), std::string::npos) << check.problem;
            EXPECT_NE(check.problem.find(c.problem), std::string::npos) << check.problem;
        }
        EXPECT_EQ(modeOf(folder), before) << "left as it was";
        // False for the link and the plain file, which have no inside to look at.
        if (S_ISDIR(modeOf(folder))) {
            EXPECT_FALSE(std::filesystem::exists(folder / "instance.lock"));
        }
    }
}

} // namespace
} // namespace sorvane
