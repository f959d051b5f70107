/*
 * Exercises IniSettingsFile, a key=value settings store, against real files in a temporary folder.
 * Fixture tests make changes through one long-lived instance, then compare the exact bytes on disk
 * or read them back through a second instance, so that memory cannot stand in for the file. Two
 * further tests run the static parser and encoder on strings alone. The failure tests put an
 * obstacle at the path and check that the change is logged and still readable from the same
 * instance; two of them then clear the obstacle and expect the next change to write out the kept
 * one too.
 */
#include "platform/linux/settings/IniSettingsFile.h"

#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;
using sorvane::testing::readFile;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;

class IniSettingsFileTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order: the path is built from the folder and the
    // store from the path, so these three must stay in this order.
    TemporaryFolder folder;
    std::filesystem::path file = folder.path() / "Sorvane" / "settings.ini";
    IniSettingsFile settings{file};

    // Shows whether a write left anything beside the settings file. The iterator throws if the
    // parent folder does not exist, so call this only after a write has succeeded.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no specified order; sorting makes the comparison repeatable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(IniSettingsFileLocation, IsSettingsIniInTheConfigFolder) {
    EXPECT_EQ(IniSettingsFile::standardFileURL(),
              sorvane::testing::privateConfigHome() / "Sorvane" / "settings.ini");
}

TEST_F(IniSettingsFileTest, MissingFileHasNoValues) {
    EXPECT_EQ(settings.boolValue("recording-media-control-enabled"), std::nullopt);
    EXPECT_EQ(settings.stringValue("groq-api-base-url"), std::nullopt);
    // Removing an absent key is a quiet no-op, even with no file or parent folder.
    settings.remove("nothing-here");
    EXPECT_FALSE(std::filesystem::exists(file)) << "removing from a missing file creates nothing";
}

TEST_F(IniSettingsFileTest, WritesKeysAsNamedAndBooleansAsTrueFalse) {
    settings.setBool("recording-media-control-enabled", true);
    settings.setBool("groq-api-key-onboarding-dismissed", false);
    settings.setString("groq-api-base-url", "http://127.0.0.1:8080");
    settings.setBool("YouTubePauseController.pendingMute", true);
    // New keys are appended in the order they were first set, with no spaces around the equals
    // sign and a line feed after each one.
    EXPECT_EQ(readFile(file), "recording-media-control-enabled=true\n"
                              "groq-api-key-onboarding-dismissed=false\n"
                              "groq-api-base-url=http://127.0.0.1:8080\n"
                              "YouTubePauseController.pendingMute=true\n");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.ini"}) << "no temporary file left behind";

    // A second instance has no memory of the calls above, so these values can only come from the
    // file.
    const IniSettingsFile reread(file);
    EXPECT_EQ(reread.boolValue("recording-media-control-enabled"), true);
    EXPECT_EQ(reread.boolValue("groq-api-key-onboarding-dismissed"), false);
    EXPECT_EQ(reread.stringValue("groq-api-base-url"), "http://127.0.0.1:8080");
    EXPECT_EQ(reread.boolValue("YouTubePauseController.pendingMute"), true);

    // A changed key keeps its place in the file, and a removed one takes its whole line with it.
    settings.setBool("recording-media-control-enabled", false);
    settings.remove("groq-api-base-url");
    EXPECT_EQ(readFile(file), "recording-media-control-enabled=false\n"
                              "groq-api-key-onboarding-dismissed=false\n"
                              "YouTubePauseController.pendingMute=true\n");
}

TEST_F(IniSettingsFileTest, ReadingIsTolerant) {
    // The byte order mark is a literal of its own because the "f" of "first-key" is a hex digit
    // and would be absorbed into the \xBF escape. If the parser kept the mark, the first key would
    // not be found under its plain name. CRLF and LF endings are mixed on purpose.
    writeFile(file, "\xEF\xBB\xBF"
                    "first-key=1\r\n"
                    "# written by hand\r\n"
                    "; another comment\r\n"
                    "\r\n"
                    "[General]\r\n"
                    "  recording-media-control-enabled   =   TRUE  \r\n"
                    "groq-api-key-onboarding-dismissed=yes\n"
                    "a line without equals\n"
                    "=no key\n"
                    "groq-api-base-url = https://first.example\n"
                    "groq-api-base-url = https://second.example\n"
                    "empty=\n"
                    "quoted=\"  padded \\\"x\\\" \\\\ \\n\\t\\x01 \"\n"
                    "unknown-escape=\"a\\qb\"\n"
                    "half-quoted=\"abc\n"
                    "inner = a = b # not a comment\n"
                    "unicode=日本語\n"
                    "last-line-without-feed=false");
    // In the string column nullopt means the key is absent, while "" means it is present with
    // nothing after the equals sign. In the boolean column nullopt also covers text that is not a
    // boolean.
    struct Case {
        const char* key;
        std::optional<std::string> string;
        std::optional<bool> boolean;
    };
    // Rules fixed here: only true and false count as booleans, in either case, so "1" and "yes" do
    // not; the last duplicate wins; section headers add no prefix to the keys below them; a line
    // splits at its first equals sign, so "inner" yields "a = b # not a comment"; an unknown
    // escape keeps its backslash; an unmatched opening quote is ordinary text.
    const Case cases[] = {
        {"first-key", "1", std::nullopt},
        {"recording-media-control-enabled", "TRUE", true},
        {"groq-api-key-onboarding-dismissed", "yes", std::nullopt},
        {"groq-api-base-url", "https://second.example", std::nullopt},
        {"empty", "", std::nullopt},
        {"quoted", "  padded \"x\" \\ \n\t\x01 ", std::nullopt},
        {"unknown-escape", "a\\qb", std::nullopt},
        {"half-quoted", "\"abc", std::nullopt},
        {"inner", "a = b # not a comment", std::nullopt},
        {"unicode", "日本語", std::nullopt},
        {"last-line-without-feed", "false", false},
        {"a line without equals", std::nullopt, std::nullopt},
        {"General", std::nullopt, std::nullopt},
        {"[General]", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(settings.stringValue(c.key), c.string);
        EXPECT_EQ(settings.boolValue(c.key), c.boolean);
    }
}

TEST_F(IniSettingsFileTest, ValuesRoundTripThroughTheFile) {
    // Mostly values that a bare key=value line would damage: outer blanks would be trimmed, a line
    // feed would start a new line, and a value already in quotes would lose them.
    const std::string values[] = {
        "",          "plain",      "  leading",       "trailing ",   "\ttab",    "line\nbreak",
        "cr\rlf",    "\"quoted\"", "mid \"quote\"",   "back\\slash", "\x01\x7F", "#not a comment",
        ";nor this", "a=b=c",      "日本語 テキスト", "\"",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        settings.setString("value", value);
        EXPECT_EQ(IniSettingsFile(file).stringValue("value"), value);
        // A line break inside a value has to be stored as an escape, otherwise its second half
        // would be read as a line of its own.
        EXPECT_EQ(sorvane::testing::splitLines(readFile(file)).size(), 1u) << "one physical line";
    }
}

TEST(IniSettingsFileText, ParsingTheTextGivesWhatTheFileGives) {
    // "a" appears as 0 and then 1, so 1 is expected; "b" loses its outer blanks and carriage
    // return but keeps the inner space; "no line" and "=v" yield no entry.
    const std::map<std::string, std::string> expected = {{"a", "1"}, {"b", "x y"}, {"c", "line\nbreak"}};
    EXPECT_EQ(IniSettingsFile::parse("# c\r\n[s]\na=0\n b = x y \r\na=1\nc=\"line\\nbreak\"\nno line\n=v"),
              expected);
    EXPECT_TRUE(IniSettingsFile::parse("").empty());
}

TEST(IniSettingsFileText, EveryValueSurvivesBeingWrittenAndParsed) {
    // "\\x41" is four characters and must come back as those four, not as "A". The explicit length
    // 8 carries the string past its embedded zero byte, where a plain literal would stop after
    // "nul".
    const std::string values[] = {
        "",     "plain",       " lead", "trail\t",    "\"",   "\"quoted\"",
        "a\"",  "back\\slash", "\\x41", "line\nfeed", "cr\r", std::string("nul\0byte", 8),
        "\x7F", "\xFF\xFE",    "=",     "#",          "\"\\",
    };
    for (const std::string& value : values) {
        const auto parsed = IniSettingsFile::parse("key=" + IniSettingsFile::encodeValue(value) + "\n");
        // Has to be fatal, since at() below would throw on a missing key.
        ASSERT_EQ(parsed.count("key"), 1u) << value;
        EXPECT_EQ(parsed.at("key"), value);
    }
}

TEST_F(IniSettingsFileTest, RewriteKeepsCommentsOtherLinesAndOrder) {
    writeFile(file, "# Sorvane settings\n"
                    "recording-media-control-enabled=false\n"
                    "\n"
                    "; kept\n"
                    "custom-thing = 42\r\n"
                    "recording-media-control-enabled=false\n"
                    "[section]\n");
    // The duplicate key collapses into its first position and the second line disappears. The new
    // key goes to the very end, after the section header, while the untouched custom line keeps
    // its own spacing and CRLF.
    settings.setBool("recording-media-control-enabled", true);
    settings.setString("groq-api-base-url", "https://stt.example");
    EXPECT_EQ(readFile(file), "# Sorvane settings\n"
                              "recording-media-control-enabled=true\n"
                              "\n"
                              "; kept\n"
                              "custom-thing = 42\r\n"
                              "[section]\n"
                              "groq-api-base-url=https://stt.example\n");
    settings.remove("custom-thing");
    EXPECT_EQ(readFile(file), "# Sorvane settings\n"
                              "recording-media-control-enabled=true\n"
                              "\n"
                              "; kept\n"
                              "[section]\n"
                              "groq-api-base-url=https://stt.example\n");
}

TEST_F(IniSettingsFileTest, SeesChangesMadeByOthers) {
    settings.setBool("recording-media-control-enabled", true);
    writeFile(file, "recording-media-control-enabled=false\n");
    // Once a write has succeeded the instance must not answer from memory: an outside edit, and
    // then the deletion of the file, both show in the next read.
    EXPECT_EQ(settings.boolValue("recording-media-control-enabled"), false);
    std::filesystem::remove(file);
    EXPECT_EQ(settings.boolValue("recording-media-control-enabled"), std::nullopt);
}

TEST_F(IniSettingsFileTest, KeepsTheFileModeAndFollowsASymbolicLink) {
    const std::filesystem::path real = folder.path() / "dotfiles" / "settings.ini";
    writeFile(real, "custom=1\n");
    ::chmod(real.c_str(), 0640);
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::create_symlink(real, file);

    // The rewrite has to land in the link's target. Replacing the path itself would turn the link
    // into a plain file and leave the target without the new key.
    settings.setBool("recording-media-control-enabled", true);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(readFile(real), "custom=1\nrecording-media-control-enabled=true\n");
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. If stat fails, the
// zeroed struct gives mode 0 and the failure is still recorded.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The file holds the portal's restore token: a new one is the user's alone, whatever the umask;
// one the user gave a mode of their own keeps it.
TEST_F(IniSettingsFileTest, ANewFileIsTheUsersAloneAndARewriteKeepsTheMode) {
    // With this umask an ordinary creation mode of 0666 would come out as 0644, so the 0600 below
    // has to be asked for by the class. The umask belongs to the whole process and is put back
    // afterwards; the checks in between are non-fatal so that a failed one still gets there.
    const mode_t umask = ::umask(0022);
    settings.setString("portal-restore-token", "b5f0c3");
    EXPECT_EQ(modeOf(file), 0600u);
    ::chmod(file.c_str(), 0640);
    settings.setBool("recording-media-control-enabled", true);
    EXPECT_EQ(modeOf(file), 0640u);
    ::umask(umask);
    EXPECT_EQ(readFile(file), "portal-restore-token=b5f0c3\nrecording-media-control-enabled=true\n");
}

// A link that leads nowhere (the dotfile repository not checked out, a drive not mounted) is
// neither replaced by a plain file nor written through: the change is logged and kept, and once
// the link leads to a file again the next change goes there.
TEST_F(IniSettingsFileTest, ALinkThatLeadsNowhereIsKeptAndTheChangeWaits) {
    const std::filesystem::path real = folder.path() / "dotfiles" / "settings.ini";
    std::filesystem::create_directories(file.parent_path());
    // The target does not exist yet, nor does its folder, so the link dangles.
    std::filesystem::create_symlink(real, file);
    LogCapture log;
    settings.setString("portal-restore-token", "b5f0c3");
    // is_symlink looks at the link itself, whereas exists would follow it.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_FALSE(std::filesystem::exists(real));
    EXPECT_EQ(settings.stringValue("portal-restore-token"), "b5f0c3");
    // Fatal, because the next check indexes the first line. One line in total also means that the
    // read above logged nothing further.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "settings write failed path=" + file.string() + " error=" + file.string() +
                  " is a symbolic link to " + real.string() +
                  ", which cannot be followed (No such file or directory); the link is left as "
                  "it is");

    writeFile(real, "# mine\n");
    // This one change writes both keys: the token kept from the failed attempt comes first, then
    // the new one, after the target's own comment.
    settings.setBool("recording-media-control-enabled", true);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(readFile(real), "# mine\nportal-restore-token=b5f0c3\nrecording-media-control-enabled=true\n");
}

TEST_F(IniSettingsFileTest, AFailedWriteIsLoggedAndKeptForThisProcess) {
    // The folder cannot be made: a regular file stands where it should be.
    writeFile(folder.path() / "Sorvane", "not a folder");
    LogCapture log;
    EXPECT_NO_THROW(settings.setBool("groq-api-key-onboarding-dismissed", true));
    EXPECT_EQ(settings.boolValue("groq-api-key-onboarding-dismissed"), true);
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the error text
    // after it is left open.
    EXPECT_EQ(log.lines()[0].rfind("settings write failed path=" + file.string() + " error=", 0), 0u)
        << log.lines()[0];

    // Once the folder can be made, the next change writes the kept one too.
    std::filesystem::remove(folder.path() / "Sorvane");
    settings.setBool("recording-media-control-enabled", true);
    EXPECT_EQ(readFile(file),
              "groq-api-key-onboarding-dismissed=true\nrecording-media-control-enabled=true\n");
}

TEST_F(IniSettingsFileTest, AFileThatCannotBeReadIsNeverRewritten) {
    // The only key sits behind more than 2 MiB of comment, so a rewrite based on a partial read
    // would lose it. The file must stay byte for byte the same while the new value is served from
    // memory.
    const std::string huge = "# " + std::string(2 * 1024 * 1024, 'x') + "\nkey=old\n";
    writeFile(file, huge);
    LogCapture log;
    settings.setString("key", "new");
    EXPECT_EQ(readFile(file), huge);
    EXPECT_EQ(settings.stringValue("key"), "new");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("cannot read the file"), std::string::npos);
}

TEST_F(IniSettingsFileTest, InvalidKeysAreRefused) {
    // None of these would read back as the same key: "a=b" would split at its equals sign,
    // "#comment" would be skipped, " padded" would be trimmed. Unlike a failed write, a bad key
    // throws, and it does so before anything is created.
    for (const char* key :
         {"", "a=b", "#comment", ";comment", "[section]", " padded", "padded ", "line\nbreak", "cr\r"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(settings.setBool(key, true), std::invalid_argument);
        EXPECT_THROW(settings.remove(key), std::invalid_argument);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(IniSettingsFileTest, ConcurrentChangesThroughOneInstanceAreAllKept) {
    // Each change must carry over the other thread's line, so unsynchronised read and rewrite
    // steps could drop or revert a key. The last pass stores 99, which both keys must show at the
    // end.
    auto writer = [&](const std::string& key) {
        for (int i = 0; i < 100; ++i) {
            settings.setString(key, std::to_string(i));
        }
    };
    std::thread a(writer, "key-a");
    std::thread b(writer, "key-b");
    a.join();
    b.join();
    const IniSettingsFile reread(file);
    EXPECT_EQ(reread.stringValue("key-a"), "99");
    EXPECT_EQ(reread.stringValue("key-b"), "99");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.ini"});
}

} // namespace
} // namespace sorvane
