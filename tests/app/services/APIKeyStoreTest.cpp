/*
 * Exercises the store that finds, saves and vets API keys, using a real secrets file in a
 * temporary folder and a keyring held in memory. Loading is expected to try the file first and to
 * ask the keyring when the file yields nothing usable; saving goes to the keyring. File, fake
 * keyring and store are shared within a test, so table-driven tests clear or overwrite what the
 * last round left. Results are checked along with the log lines and the list of keyring calls,
 * which shows what was asked and not just what came back.
 */
#include "app/APIKeyStore.h"

#include "app/services/ServicesTestSupport.h"
#include "core/util/Text.h"
#include "fakes/LogCapture.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;

/// A keyring that keeps items in memory, records every call and can be told to fail.
class FakeKeychain final : public KeychainStore {
public:
    std::map<std::string, std::string> items; ///< account → stored bytes (not necessarily UTF-8)
    // While set, the four operations throw a copy of this after noting the call. It stays set
    // until reset, so a test that loops has to clear it.
    std::optional<KeychainStoreError> failure;
    std::vector<std::string> calls;

    void saveAPIKey(const std::string& key, const std::string& account) override {
        // Recording comes first because it may throw: a failed save then leaves the stored item as
        // it was.
        record("save " + account);
        items[account] = key;
    }
    std::optional<std::string> loadAPIKey(const std::string& account) override {
        record("load " + account);
        const auto it = items.find(account);
        // Bytes that are not UTF-8 count as no key here, yet containsAPIKey answers true for the
        // same item. The tests rely on that difference.
        if (it == items.end() || !text::isValidUTF8(it->second)) {
            return std::nullopt;
        }
        return it->second;
    }
    void deleteAPIKey(const std::string& account) override {
        record("delete " + account);
        items.erase(account);
    }
    bool containsAPIKey(const std::string& account) override {
        record("contains " + account);
        return items.count(account) > 0;
    }

private:
    void record(const std::string& call) {
        calls.push_back(call);
        if (failure) {
            throw *failure;
        }
    }
};

class APIKeyStoreTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: secrets needs folder, and store
    // needs secrets and keychain. Moving store up would hand it objects that do not exist yet.
    TemporaryFolder folder;
    std::filesystem::path secrets = folder.path() / "Sorvane" / "secrets.env";
    FakeKeychain keychain;
    APIKeyStore store{secrets, keychain};

    /// Writes the secrets file readable by its owner alone, as it should be.
    void writeSecrets(const std::string& bytes) {
        // The write comes first because chmod needs an existing file, and a new file's mode
        // depends on the umask. Left at 0644, say, the file could add a warning to the log and
        // upset the tests that compare all its lines.
        writeFile(secrets, bytes);
        ::chmod(secrets.c_str(), 0600);
    }
};

// These names decide where a key is looked up. A key stored under one account is not found under
// another, so changing a string here cuts off keys already saved.
TEST(APIKeyStoreNames, MatchTheApplication) {
    EXPECT_EQ(APIKeyStore::secretsFileEntryName, "GROQ_API_KEY");
    EXPECT_EQ(APIKeyStore::keychainAccount, "groq-api-key");
    EXPECT_EQ(APIKeyStore::keychainService, "com.talverd.Sorvane");
    EXPECT_EQ(APIKeyStore::standardSecretsFileURL(),
              sorvane::testing::privateDataHome() / "Sorvane" / "secrets.env");
    EXPECT_STREQ(APIKeyStoreError::emptyKey().what(), "APIキーが空です");
}

TEST_F(APIKeyStoreTest, SecretsFileReadingRules) {
    struct Case {
        const char* name;
        std::string file;
        // No value means that no line matched or that the whole file was rejected; an empty string
        // means that a line matched and held nothing. An empty match stops the search, so a later
        // good line is not tried.
        std::optional<std::string> entry; // loadKeyFromSecretsFile("GROQ_API_KEY")
    };
    // Blanks around the value are removed, then quotes of either kind from both ends, paired or
    // not: "'"gsk_abc'" gives gsk_abc. Blanks inside the quotes stay, so " " gives one space.
    // UTF-8 is checked over the whole file, so a stray byte in a comment line loses the good key
    // above it.
    const Case cases[] = {
        {"bare value", "GROQ_API_KEY=gsk_abc\n", "gsk_abc"},
        {"no final line feed", "GROQ_API_KEY=gsk_abc", "gsk_abc"},
        {"spaces around = and double quotes", "GROQ_API_KEY = \"gsk_abc\"\n", "gsk_abc"},
        {"single quotes", "GROQ_API_KEY='gsk_abc'\n", "gsk_abc"},
        {"mixed quotes, several at each end", "GROQ_API_KEY=\"'\"gsk_abc'\"\n", "gsk_abc"},
        {"quote at one end only", "GROQ_API_KEY=\"gsk_abc\n", "gsk_abc"},
        {"inner quotes and spaces stay", "GROQ_API_KEY=gsk \"in ner\" 'x' key\n", "gsk \"in ner\" 'x' key"},
        {"blanks around the line and the name", "  \tGROQ_API_KEY\t =\t gsk_abc  \n", "gsk_abc"},
        {"ideographic spaces are trimmed", "GROQ_API_KEY=\xE3\x80\x80gsk_abc\xE3\x80\x80\n", "gsk_abc"},
        {"CRLF line ends", "# keys\r\nOTHER=1\r\nGROQ_API_KEY=gsk_abc\r\n", "gsk_abc"},
        {"lone CR ends are trimmed too", "GROQ_API_KEY=gsk_abc\r", "gsk_abc"},
        {"value with = is kept whole", "GROQ_API_KEY=abc=def==\n", "abc=def=="},
        {"comment lines with and without space",
         "#GROQ_API_KEY=gsk_c1\n# GROQ_API_KEY=gsk_c2\nGROQ_API_KEY=gsk_real\n", "gsk_real"},
        {"indented comment", "   # GROQ_API_KEY=gsk_c\nGROQ_API_KEY=gsk_real\n", "gsk_real"},
        {"export prefix does not match", "export GROQ_API_KEY=gsk_abc\n", std::nullopt},
        {"export line skipped, later plain line used", "export GROQ_API_KEY=gsk_x\nGROQ_API_KEY=gsk_y\n",
         "gsk_y"},
        {"name is case-sensitive", "groq_api_key=gsk_abc\n", std::nullopt},
        {"name must match exactly", "GROQ_API_KEY_OLD=gsk_abc\nXGROQ_API_KEY=gsk_abc\n", std::nullopt},
        {"line without = is skipped", "GROQ_API_KEY\nGROQ_API_KEY gsk_x\nGROQ_API_KEY=gsk_abc\n", "gsk_abc"},
        {"blank lines are skipped", "\n\n   \n\t\nGROQ_API_KEY=gsk_abc\n\n", "gsk_abc"},
        {"the first matching line wins", "GROQ_API_KEY=gsk_first\nGROQ_API_KEY=gsk_second\n", "gsk_first"},
        {"an empty first match ends the search", "GROQ_API_KEY=\nGROQ_API_KEY=gsk_later\n", ""},
        {"quotes-only first match ends the search", "GROQ_API_KEY=\"\"\nGROQ_API_KEY=gsk_later\n", ""},
        {"quoted spaces are returned as they are", "GROQ_API_KEY=\" \"\n", " "},
        {"empty name does not match", "=gsk_abc\n", std::nullopt},
        {"byte-order mark before the first line", "\xEF\xBB\xBFGROQ_API_KEY=gsk_abc\n", "gsk_abc"},
        {"bytes that are not UTF-8 anywhere: no key", "GROQ_API_KEY=gsk_abc\n# caf\xE9\n", std::nullopt},
        {"truncated UTF-8 sequence: no key", "GROQ_API_KEY=gsk_abc\xE3\x81", std::nullopt},
        {"empty file", "", std::nullopt},
        {"no such entry", "OTHER_KEY=1\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSecrets(c.file);
        EXPECT_EQ(APIKeyStore::loadKeyFromSecretsFile(secrets, "GROQ_API_KEY"), c.entry);
    }
}

TEST_F(APIKeyStoreTest, SecretsFileThatIsNotARegularFileGivesNoKey) {
    EXPECT_EQ(APIKeyStore::loadKeyFromSecretsFile(secrets, "GROQ_API_KEY"), std::nullopt) << "missing";
    std::filesystem::create_directories(secrets);
    EXPECT_EQ(APIKeyStore::loadKeyFromSecretsFile(secrets, "GROQ_API_KEY"), std::nullopt) << "a folder";
    // Frees the name for the FIFO. The parent folder stays, and mkfifo needs it because it does
    // not create one.
    std::filesystem::remove(secrets);
    // A FIFO would block a plain open until a writer came along.
    ASSERT_EQ(::mkfifo(secrets.c_str(), 0600), 0);
    EXPECT_EQ(APIKeyStore::loadKeyFromSecretsFile(secrets, "GROQ_API_KEY"), std::nullopt) << "a FIFO";
}

TEST_F(APIKeyStoreTest, LoadPrefersTheSecretsFileAndDoesNotAskTheKeyring) {
    // Reading the entry strips the quotes but keeps the blanks inside them. The expected gsk_file
    // therefore shows that loading trims the value once more.
    writeSecrets("GROQ_API_KEY=\" gsk_file \"\n");
    keychain.items["groq-api-key"] = "gsk_keyring";
    LogCapture log;
    EXPECT_EQ(store.loadGroqAPIKey(), "gsk_file");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"loaded Groq API key from secrets file"});
    EXPECT_TRUE(keychain.calls.empty());
}

TEST_F(APIKeyStoreTest, LoadFallsBackToTheKeyring) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> item; // bytes stored in the keyring
        bool keyringFails;
        std::optional<std::string> expected;
        const char* logLine;
    };
    // For "  '' " the reader removes the outer quotes, and normalising what is left gives an empty
    // string, so the keyring is asked. In the row with gsk_ignored the empty first match has
    // already ended the search of the file. The last four rows share one result and one log line:
    // a missing item, undecodable bytes, an item that comes to nothing and a failing keyring all
    // look like "no key" to the caller.
    const Case cases[] = {
        {"no file, item found", std::nullopt, "gsk_keyring", false, "gsk_keyring",
         "loaded Groq API key from Keychain"},
        {"item is normalised", std::nullopt, " 'gsk_keyring'\n", false, "gsk_keyring",
         "loaded Groq API key from Keychain"},
        {"empty first entry in the file, item found", "GROQ_API_KEY=\nGROQ_API_KEY=gsk_ignored\n",
         "gsk_keyring", false, "gsk_keyring", "loaded Groq API key from Keychain"},
        {"file entry of quotes and spaces only", "GROQ_API_KEY=\"  '' \"\n", "gsk_keyring", false,
         "gsk_keyring", "loaded Groq API key from Keychain"},
        {"file not UTF-8", "GROQ_API_KEY=gsk_file\xFF\n", "gsk_keyring", false, "gsk_keyring",
         "loaded Groq API key from Keychain"},
        {"nothing anywhere", std::nullopt, std::nullopt, false, std::nullopt, "Groq API key not found"},
        {"item not UTF-8", std::nullopt, std::string("gsk_\xFF\xFE"), false, std::nullopt,
         "Groq API key not found"},
        {"item normalises to nothing", std::nullopt, " \"\" \n", false, std::nullopt,
         "Groq API key not found"},
        {"keyring fails (missing or locked)", std::nullopt, "gsk_keyring", true, std::nullopt,
         "Groq API key not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For a missing file remove returns false instead of throwing, so the first round gets
        // past this too.
        std::filesystem::remove(secrets);
        if (c.file) {
            writeSecrets(*c.file);
        }
        keychain.items.clear();
        keychain.calls.clear();
        if (c.item) {
            keychain.items["groq-api-key"] = *c.item;
        }
        keychain.failure.reset();
        if (c.keyringFails) {
            keychain.failure = KeychainStoreError::unexpectedStatus(24, "timed out");
        }
        LogCapture log;
        EXPECT_EQ(store.loadGroqAPIKey(), c.expected);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine});
        // Exactly one load, with no presence check before it. This holds for the failing row as
        // well, because the fake notes a call before it throws.
        EXPECT_EQ(keychain.calls, std::vector<std::string>{"load groq-api-key"});
    }
}

// One store object is used throughout while file and keyring change beneath it, so a key
// remembered from an earlier call would show up as a stale value.
TEST_F(APIKeyStoreTest, EveryCallReadsTheFileAnew) {
    keychain.items["groq-api-key"] = "gsk_keyring";
    EXPECT_EQ(store.loadGroqAPIKey(), "gsk_keyring");
    writeSecrets("GROQ_API_KEY=gsk_new\n");
    EXPECT_EQ(store.loadGroqAPIKey(), "gsk_new");
    writeSecrets("GROQ_API_KEY=gsk_edited\n");
    EXPECT_EQ(store.loadGroqAPIKey(), "gsk_edited");
    std::filesystem::remove(secrets);
    keychain.items["groq-api-key"] = "gsk_saved_meanwhile";
    EXPECT_EQ(store.loadGroqAPIKey(), "gsk_saved_meanwhile");
}

TEST_F(APIKeyStoreTest, HasKey) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> item;
        bool keyringFails;
        bool expected;
        bool keyringAsked;
    };
    // Presence is a weaker question than loading. The keyring is asked whether an item exists, not
    // what it holds, so undecodable bytes and a bare '' count here although loading such items
    // gives no key. In the first row the keyring is set to fail, and the answer true shows that a
    // usable file entry is enough by itself. In the last row the failure becomes false and not an
    // exception.
    const Case cases[] = {
        {"usable key in the file", "GROQ_API_KEY=gsk_file\n", std::nullopt, true, true, false},
        {"item in the keyring", std::nullopt, "gsk_keyring", false, true, true},
        {"item not UTF-8 still counts", std::nullopt, std::string("\xFF\xFE"), false, true, true},
        {"item of quotes only still counts", std::nullopt, "''", false, true, true},
        {"empty file entry, no item", "GROQ_API_KEY=\n", std::nullopt, false, false, true},
        {"nothing", std::nullopt, std::nullopt, false, false, true},
        {"keyring fails", std::nullopt, "gsk_keyring", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(secrets);
        if (c.file) {
            writeSecrets(*c.file);
        }
        keychain.items.clear();
        keychain.calls.clear();
        if (c.item) {
            keychain.items["groq-api-key"] = *c.item;
        }
        keychain.failure.reset();
        if (c.keyringFails) {
            keychain.failure = KeychainStoreError::unexpectedStatus(2, "no service");
        }
        LogCapture log;
        EXPECT_EQ(store.hasGroqAPIKey(), c.expected);
        EXPECT_TRUE(log.lines().empty());
        // The kind of question matters too: contains and not load, so the key is not fetched just
        // to learn that it is there.
        EXPECT_EQ(keychain.calls, c.keyringAsked ? std::vector<std::string>{"contains groq-api-key"}
                                                 : std::vector<std::string>{});
    }
}

TEST_F(APIKeyStoreTest, SaveStoresTheNormalisedKeyOnly) {
    // Pasted text, then the form to be stored. In 'gsk_single' \r\n the trailing blanks go first,
    // which brings the closing quote to the edge where it can be removed. The last row holds
    // punctuation that must pass the shape check unaltered.
    const std::pair<const char*, const char*> cases[] = {
        {"gsk_plain", "gsk_plain"},
        {"  \"gsk_pasted\"\n", "gsk_pasted"},
        {"'gsk_single' \r\n", "gsk_single"},
        {"\xE3\x80\x80gsk_wide\xE3\x80\x80", "gsk_wide"},
        {"sk-proj_A1b2.C3~d4+e5/f6=", "sk-proj_A1b2.C3~d4+e5/f6="},
    };
    for (const auto& [pasted, stored] : cases) {
        SCOPED_TRACE(pasted);
        keychain.calls.clear();
        LogCapture log;
        store.saveGroqAPIKey(pasted);
        EXPECT_EQ(keychain.items.at("groq-api-key"), stored);
        EXPECT_EQ(keychain.calls, std::vector<std::string>{"save groq-api-key"});
        EXPECT_TRUE(log.lines().empty());
    }
}

// Nothing, or something not shaped like a key (a dictated sentence or a pasted paragraph that
// reached the key field), is refused with its reason, never repeating the text, and the keyring is
// left alone.
TEST_F(APIKeyStoreTest, SaveOfNothingOrOfSomethingNotShapedLikeAKeyIsRefusedAndLeavesTheKeyringAlone) {
    keychain.items["groq-api-key"] = "gsk_previous";
    struct Case {
        const char* pasted;
        APIKeyStoreError::Kind kind;
    };
    const auto empty = APIKeyStoreError::Kind::emptyKey;
    const auto malformed = APIKeyStoreError::Kind::malformedKey;
    // The rows marked empty hold nothing but blanks and quotes, which takes more than one pass to
    // remove: " \n ' first loses its quotes and then the blanks between them. The malformed rows
    // have something left after that, but it contains an inner blank, a control character or a
    // character outside ASCII.
    for (const Case& c : {Case{"", empty}, Case{" ", empty}, Case{"\n\r\n", empty}, Case{"\"\"", empty},
                          Case{"'\"' \"'", empty}, Case{" \" \n ' ", empty}, Case{"\xE3\x80\x80", empty},
                          Case{"gsk with inner space", malformed}, Case{"gsk_tab\tinside", malformed},
                          Case{"gsk_line\nbreak", malformed}, Case{"今日はいい天気ですね。", malformed},
                          Case{"gsk_\xEF\xBD\x81wide", malformed}, Case{"gsk_\x7F", malformed},
                          Case{"GROQ_API_KEY=gsk\x01", malformed}}) {
        SCOPED_TRACE(c.pasted);
        keychain.calls.clear();
        try {
            store.saveGroqAPIKey(c.pasted);
            ADD_FAILURE() << "no error";
        } catch (const APIKeyStoreError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            if (c.kind == empty) {
                EXPECT_STREQ(e.what(), "APIキーが空です");
            }
            EXPECT_EQ(std::string(e.what()).find("gsk"), std::string::npos);
        }
        // The text has to be judged before the keyring is contacted, so not even an attempted save
        // may appear here.
        EXPECT_TRUE(keychain.calls.empty());
        EXPECT_EQ(keychain.items.at("groq-api-key"), "gsk_previous");
    }
}

TEST_F(APIKeyStoreTest, SaveFailureOfTheKeyringPassesThroughUnchanged) {
    keychain.failure = KeychainStoreError::unexpectedStatus(-7, "denied");
    try {
        store.saveGroqAPIKey("gsk_new");
        ADD_FAILURE() << "no error";
    } catch (const KeychainStoreError& e) {
        // The catch names the keyring's own error type, so an error translated into an unrelated
        // type would escape it and fail the test.
        EXPECT_EQ(e, KeychainStoreError::unexpectedStatus(-7, "denied"));
        EXPECT_EQ(std::string(e.what()).find("gsk_new"), std::string::npos);
    }
}

// A secrets file that others can read is still used, and says so: one log line per process
// however often the key is looked up, and a notice for the diagnostics and `key status`. Neither
// holds the key.
TEST_F(APIKeyStoreTest, SecretsFileOthersCanReadIsUsedWithOneWarningPerProcess) {
    const std::string quotedPath = "'" + secrets.string() + "'";
    // The owner's bits play no part, so 0600 and 0400 bring no warning. Otherwise the wording
    // follows the bits of group and others: 0640 lets the group read, while 0620 lets it write but
    // not read and is described as changeable.
    const struct {
        unsigned mode;
        std::optional<std::string> warning;
    } cases[] = {
        {0600, std::nullopt},
        {0400, std::nullopt},
        {0644, "secrets.env is readable by other users (mode 0644): run chmod 600 " + quotedPath},
        {0640, "secrets.env is readable by other users (mode 0640): run chmod 600 " + quotedPath},
        {0604, "secrets.env is readable by other users (mode 0604): run chmod 600 " + quotedPath},
        {0620, "secrets.env can be changed by other users (mode 0620): run chmod 600 " + quotedPath},
    };
    writeFile(secrets, "GROQ_API_KEY=gsk_shared_file_77\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(text::format("mode %04o", c.mode));
        ASSERT_EQ(::chmod(secrets.c_str(), c.mode), 0);
        // The flag that limits the warning is shared by the whole process. Without the reset the
        // first mode that warns would use it up, and the later ones would log nothing.
        APIKeyStore::resetSecretsFileWarningForTesting();
        LogCapture log;
        // This runs before the first load, so it also shows that a presence check does not use up
        // the one warning: the load below must still log it.
        EXPECT_TRUE(store.hasGroqAPIKey());
        EXPECT_TRUE(log.lines().empty()) << "the presence test writes no log line";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(store.loadGroqAPIKey(), "gsk_shared_file_77") << "the file is still used";
            EXPECT_TRUE(store.hasGroqAPIKey());
        }
        std::vector<std::string> warnings;
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("gsk_shared_file_77"), std::string::npos) << line;
            if (line.starts_with("warning ")) {
                warnings.push_back(line);
            }
        }
        // The text stays available after the warning has been logged; the limit applies to the log
        // line alone.
        EXPECT_EQ(store.secretsFileWarning(), c.warning);
        if (c.warning) {
            EXPECT_EQ(warnings, std::vector<std::string>{"warning " + *c.warning});
            EXPECT_EQ(log.lines().front(), "warning " + *c.warning) << "before the key is used";
            ASSERT_TRUE(store.secretsFileNotice().has_value());
            // The mask 044 picks out read permission for group and others. 0604 & 044 is 004,
            // which selects the text about reading; 0620 & 044 is 0, which selects the one about
            // changing. & binds tighter than ?:, so the mask is applied before the choice.
            EXPECT_EQ(*store.secretsFileNotice(),
                      text::format("secrets.env は他のユーザーも%s (モード %04o)。chmod 600 %s "
                                   "を実行してください",
                                   c.mode & 044 ? "読み取れます" : "書き換えられます", c.mode,
                                   quotedPath.c_str()));
        } else {
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(store.secretsFileNotice(), std::nullopt);
        }
    }
}

TEST_F(APIKeyStoreTest, NoSecretsFileNoWarning) {
    // Lets a warning appear if there is one to give; otherwise an earlier test that used it up
    // could hide it.
    APIKeyStore::resetSecretsFileWarningForTesting();
    LogCapture log;
    EXPECT_EQ(store.loadGroqAPIKey(), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Groq API key not found"});
    EXPECT_EQ(APIKeyStore::exposedSecretsFileMode(secrets), std::nullopt);
    EXPECT_EQ(store.secretsFileNotice(), std::nullopt);
}

// A path with a quote in it still gives a command that can be pasted as it is.
TEST_F(APIKeyStoreTest, TheSuggestedCommandQuotesThePath) {
    const std::filesystem::path odd = folder.path() / "it's mine" / "secrets.env";
    writeFile(odd, "GROQ_API_KEY=gsk_odd_path_1\n");
    ASSERT_EQ(::chmod(odd.c_str(), 0644), 0);
    const APIKeyStore oddStore(odd, keychain);
    // A POSIX shell has no escape inside single quotes, so the quote in the folder name becomes
    // '\'': close the string, add an escaped quote, open it again. The blank needs nothing more
    // because it stays inside the quotes.
    EXPECT_EQ(oddStore.secretsFileWarning(),
              "secrets.env is readable by other users (mode 0644): run chmod 600 '" + folder.path().string() +
                  "/it'\\''s mine/secrets.env'");
}

// A key belongs to the server it was stored for: the Groq service's own place (the secrets file,
// then today's keyring item) is never read for another server, nor another server's item for Groq.
TEST_F(APIKeyStoreTest, EachServerOriginHasItsOwnKey) {
    // The file holds a good key during the whole test, so the empty results for the other servers
    // also show that it was not used for them.
    writeSecrets("GROQ_API_KEY=gsk_groq_secrets_file\n");
    const std::optional<std::string> local = std::string("http://127.0.0.1:8080");
    const std::optional<std::string> other = std::string("https://stt.example.org");
    // Without an origin the account name stays bare and means Groq. With one, the origin follows
    // after @, which keeps the items apart in the same keyring.
    EXPECT_EQ(APIKeyStore::keychainAccountFor(std::nullopt), "groq-api-key");
    EXPECT_EQ(APIKeyStore::keychainAccountFor(local), "groq-api-key@http://127.0.0.1:8080");

    LogCapture log;
    EXPECT_EQ(store.loadAPIKey(local), std::nullopt);
    // The log is compared after this call and may hold just the line from the load, so the
    // presence check has to stay silent here too.
    EXPECT_FALSE(store.hasAPIKey(local));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"API key not found origin=http://127.0.0.1:8080"});

    store.saveAPIKey("  'sk-local-123'\n", local);
    EXPECT_EQ(keychain.items.at("groq-api-key@http://127.0.0.1:8080"), "sk-local-123");
    EXPECT_EQ(keychain.items.count("groq-api-key"), 0u); // the Groq key is untouched
    // Drops the line about the missing key, so the next comparison sees just what the second load
    // writes.
    log.clear();
    EXPECT_EQ(store.loadAPIKey(local), "sk-local-123");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"loaded API key from Keychain origin=http://127.0.0.1:8080"});
    EXPECT_TRUE(store.hasAPIKey(local));
    EXPECT_EQ(store.loadAPIKey(other), std::nullopt);
    EXPECT_EQ(store.loadAPIKey(std::nullopt), "gsk_groq_secrets_file");
    EXPECT_EQ(store.loadGroqAPIKey(), "gsk_groq_secrets_file");

    EXPECT_THROW(store.saveAPIKey(" \n", other), APIKeyStoreError);
    EXPECT_EQ(keychain.items.count("groq-api-key@https://stt.example.org"), 0u);
    // The failure stays set to the end. The local key is still stored, so the two empty answers
    // come from the failure alone, and no exception reaches the caller.
    keychain.failure = KeychainStoreError::unexpectedStatus(1, "no service");
    EXPECT_EQ(store.loadAPIKey(local), std::nullopt);
    EXPECT_FALSE(store.hasAPIKey(local));
}

} // namespace
} // namespace sorvane
