// Against the login keyring of the test session (scripts/test-session): a private session bus with
// an unlocked gnome-keyring. Each test uses a service name of its own and removes its items.

#include "platform/linux/keyring/SecretServiceKeychainStore.h"

#include "app/APIKeyStore.h"
#include "platform/linux/keyring/KeyringInspector.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace sorvane {
namespace {

const std::string account = "groq-api-key";

using sorvane::testing::KeyringInspector;

// The process id keeps two runs on one keyring apart, and the test name keeps the tests of one run
// apart: process 4242 running MissingItem gets "com.talverd.Sorvane.test.4242.MissingItem".
std::string uniqueService(const char* test) {
    return "com.talverd.Sorvane.test." + std::to_string(::getpid()) + "." + test;
}

class SecretServiceKeychainStoreTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and both the
    // inspector and the store below take this name. The fixture is built while its test is
    // current, so current_test_info() is not null here.
    std::string service = uniqueService(::testing::UnitTest::GetInstance()->current_test_info()->name());
    KeyringInspector keyring{service};
    SecretServiceKeychainStore store{service};

    // Clearing first means the counts of exactly one item hold even if an earlier process with the
    // same id left something under this name.
    void SetUp() override { keyring.clearAll(); }
};

TEST_F(SecretServiceKeychainStoreTest, RoundTripKeepsTheBytes) {
    const std::string keys[] = {
        "gsk_0123456789abcdefABCDEF",
        "gsk with spaces = \"quotes\" and 'apostrophes'",
        "\xE9\x8D\xB5\xE3\x82\xAD\xE3\x83\xBC", // 鍵キー
        std::string(4096, 'k'),
        "",
    };
    // Every pass saves to the same account without deleting in between, so from the second key on
    // this also covers replacing a key by one of another length.
    for (const std::string& key : keys) {
        // Cut to 40 bytes so that a failure on the 4096-byte key does not flood the test output.
        SCOPED_TRACE(key.substr(0, 40));
        store.saveAPIKey(key, account);
        EXPECT_EQ(store.loadAPIKey(account), key);
        EXPECT_TRUE(store.containsAPIKey(account));
        EXPECT_EQ(keyring.items(account).size(), 1u);
        // Read through the inspector instead of the store, so that an encoding applied on saving
        // and reversed on loading would not go unnoticed.
        EXPECT_EQ(keyring.secret(account), std::make_pair(key, std::string("text/plain")));
    }
}

TEST_F(SecretServiceKeychainStoreTest, StoringReplacesTheItemInPlace) {
    store.saveAPIKey("gsk_old", account);
    const std::vector<KeyringInspector::Item> before = keyring.items(account);
    // An ASSERT, because before[0] is read further down and would be out of range on an empty
    // list.
    ASSERT_EQ(before.size(), 1u);

    store.saveAPIKey("gsk_new", account);
    const std::vector<KeyringInspector::Item> after = keyring.items(account);
    ASSERT_EQ(after.size(), 1u) << "exactly one item afterwards";
    // The same item was updated: no moment without a key, nothing lost if the store had failed.
    EXPECT_EQ(after[0].objectPath, before[0].objectPath);
    EXPECT_EQ(store.loadAPIKey(account), "gsk_new");
}

TEST_F(SecretServiceKeychainStoreTest, ItemCarriesTheSchemaAndAccountAttributes) {
    store.saveAPIKey("gsk_attr", account);
    const std::vector<KeyringInspector::Item> items = keyring.items(account);
    ASSERT_EQ(items.size(), 1u);
    // The service name is stored as the schema attribute. The maps are compared whole, so an
    // additional attribute on the item fails the test as much as a missing one.
    const std::map<std::string, std::string> expected{{"account", account}, {"xdg:schema", service}};
    EXPECT_EQ(items[0].attributes, expected);
}

TEST_F(SecretServiceKeychainStoreTest, MissingItem) {
    EXPECT_EQ(store.loadAPIKey(account), std::nullopt);
    EXPECT_FALSE(store.containsAPIKey(account));
    EXPECT_NO_THROW(store.deleteAPIKey(account)) << "removing a missing item is no error";
    store.saveAPIKey("gsk_gone", account);
    // Deleting is checked on both sides: the item is gone for the presence test and for the
    // lookup, and a second delete is as harmless as the one before anything was stored.
    store.deleteAPIKey(account);
    EXPECT_FALSE(store.containsAPIKey(account));
    EXPECT_EQ(store.loadAPIKey(account), std::nullopt);
    EXPECT_NO_THROW(store.deleteAPIKey(account));
}

TEST_F(SecretServiceKeychainStoreTest, ItemThatIsNotUTF8LoadsAsNothingButExists) {
    // The same bytes go in under both content types, so the outcome has to follow from the bytes
    // and not from the type the item declares.
    for (const char* contentType : {"application/octet-stream", "text/plain"}) {
        SCOPED_TRACE(contentType);
        // The length is given because the bytes contain a NUL: 4 for "gsk_", then FF, FE, 00 and
        // "x" make 8. Without it the string would end after 6 bytes.
        keyring.storeBytes(account, std::string("gsk_\xFF\xFE\x00x", 8), contentType);
        EXPECT_EQ(store.loadAPIKey(account), std::nullopt);
        EXPECT_TRUE(store.containsAPIKey(account));
        keyring.clearAll();
    }
}

TEST_F(SecretServiceKeychainStoreTest, KeyThatIsNotUTF8IsRefusedBeforeTheKeyringIsTouched) {
    store.saveAPIKey("gsk_previous", account);
    try {
        // C3 opens a two-byte UTF-8 sequence whose second byte is missing. The earlier key must
        // still load afterwards, which shows that the refused save did not replace or remove it.
        store.saveAPIKey("gsk_\xC3", account);
        ADD_FAILURE() << "stored";
    } catch (const KeychainStoreError& e) {
        EXPECT_EQ(e.kind(), KeychainStoreError::Kind::encodingFailed);
    }
    EXPECT_EQ(store.loadAPIKey(account), "gsk_previous");
}

TEST_F(SecretServiceKeychainStoreTest, ServicesAndAccountsAreKeptApart) {
    // The other name begins with the whole of the first one, so a lookup that matched by prefix
    // would mix the two up.
    const std::string otherService = service + ".other";
    KeyringInspector otherKeyring{otherService};
    SecretServiceKeychainStore other{otherService};
    store.saveAPIKey("gsk_mine", account);
    other.saveAPIKey("gsk_other_service", account);
    store.saveAPIKey("gsk_other_account", "another-account");

    EXPECT_EQ(store.loadAPIKey(account), "gsk_mine");
    EXPECT_EQ(other.loadAPIKey(account), "gsk_other_service");
    EXPECT_EQ(store.loadAPIKey("another-account"), "gsk_other_account");
    // Same account name, other service: only the service tells the two items apart when deleting.
    other.deleteAPIKey(account);
    EXPECT_EQ(store.loadAPIKey(account), "gsk_mine");
    EXPECT_FALSE(other.containsAPIKey(account));
    store.deleteAPIKey("another-account");
}

TEST_F(SecretServiceKeychainStoreTest, APIKeyStoreOverTheKeyring) {
    // With no file at this path, a key that is found can only have come from the keyring.
    const std::filesystem::path noSecretsFile = "/nonexistent/sorvane/secrets.env";
    const APIKeyStore keys(noSecretsFile, store);
    EXPECT_FALSE(keys.hasGroqAPIKey());
    EXPECT_EQ(keys.loadGroqAPIKey(), std::nullopt);
    // The blanks, the line break and the pair of double quotes around the pasted key are removed
    // before it is stored; the inspector check below sees just "gsk_pasted".
    keys.saveGroqAPIKey("  \"gsk_pasted\"\n");
    EXPECT_TRUE(keys.hasGroqAPIKey());
    EXPECT_EQ(keys.loadGroqAPIKey(), "gsk_pasted");
    EXPECT_EQ(keyring.secret(account), std::make_pair(std::string("gsk_pasted"), std::string("text/plain")));
    // Nothing is left once blanks and quotes are removed, so the save throws, and the key stored
    // before stays.
    EXPECT_THROW(keys.saveGroqAPIKey(" '' "), APIKeyStoreError);
    EXPECT_EQ(keys.loadGroqAPIKey(), "gsk_pasted");
}

} // namespace
} // namespace sorvane
