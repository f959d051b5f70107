#include "core/keys/GroqAPIKeySetup.h"

#include "core/keys/KeychainStore.h"

#include <gtest/gtest.h>
#include <string>

using namespace sorvane;

TEST(GroqAPIKeySetupTest, PagesOpenedForTheUser) {
    EXPECT_EQ(GroqAPIKeySetup::apiKeyURL, "https://console.groq.com/keys");
    EXPECT_EQ(GroqAPIKeySetup::setupGuideURL, "https://sorvane.app/");
}

TEST(GroqAPIKeySetupTest, NormalisedKey) {
    struct Case {
        std::string text;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"gsk_abc", "gsk_abc"},
        {"  gsk_abc\n", "gsk_abc"},
        {"\"gsk_abc\"", "gsk_abc"},
        {"'gsk_abc'", "gsk_abc"},
        {" \" gsk_abc \" ", "gsk_abc"},         // white space inside the quotes goes too
        {"\"'\"gsk_abc'\"'", "gsk_abc"},        // any number and mix of quotes
        {"\"gsk_abc", "gsk_abc"},               // a quote at one end only
        {"gsk_a\"b'c", "gsk_a\"b'c"},           // quotes inside stay
        {"gsk a b", "gsk a b"},                 // spaces inside stay
        {"\u3000gsk_abc\u3000\r\n", "gsk_abc"}, // ideographic space and CR LF
        {"", std::nullopt},
        {"   \n\t", std::nullopt},
        {"\"\"", std::nullopt},
        {" ' \" ' ", std::nullopt}, // only spaces and quotes, in any nesting
        {"\"gsk_abc\" '", "gsk_abc"},
        {"`gsk_abc`", "`gsk_abc`"},                     // backticks are not quotes
        {"\u201Cgsk_abc\u201D", "\u201Cgsk_abc\u201D"}, // neither are typographic quotes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GroqAPIKeySetup::normalizedAPIKey(c.text), c.key) << "[" << c.text << "]";
    }
}

TEST(GroqAPIKeySetupTest, OnboardingAndKeyringRules) {
    EXPECT_TRUE(GroqAPIKeySetup::shouldShowOnboarding(false, false));
    EXPECT_FALSE(GroqAPIKeySetup::shouldShowOnboarding(true, false));
    EXPECT_FALSE(GroqAPIKeySetup::shouldShowOnboarding(false, true));
    EXPECT_FALSE(GroqAPIKeySetup::shouldShowOnboarding(true, true));

    EXPECT_TRUE(GroqAPIKeySetup::shouldReadKeychainSecret(std::nullopt));
    EXPECT_TRUE(GroqAPIKeySetup::shouldReadKeychainSecret(""));
    EXPECT_TRUE(GroqAPIKeySetup::shouldReadKeychainSecret(" \"\" "));
    EXPECT_FALSE(GroqAPIKeySetup::shouldReadKeychainSecret("gsk_abc"));
    EXPECT_FALSE(GroqAPIKeySetup::shouldReadKeychainSecret("'gsk_abc'"));
}

TEST(KeychainStoreErrorTest, KindsCompareByValue) {
    const KeychainStoreError a = KeychainStoreError::unexpectedStatus(-25300, "no such item");
    EXPECT_EQ(a.kind(), KeychainStoreError::Kind::unexpectedStatus);
    EXPECT_EQ(a.status(), -25300);
    EXPECT_EQ(a, KeychainStoreError::unexpectedStatus(-25300, "other wording"));
    EXPECT_FALSE(a == KeychainStoreError::unexpectedStatus(2, "no such item"));
    EXPECT_FALSE(a == KeychainStoreError::encodingFailed());
    EXPECT_EQ(KeychainStoreError::encodingFailed().kind(), KeychainStoreError::Kind::encodingFailed);
    EXPECT_EQ(KeychainStoreError::encodingFailed(), KeychainStoreError::encodingFailed());
    const std::string text = a.what();
    EXPECT_NE(text.find("-25300"), std::string::npos);
    EXPECT_NE(text.find("no such item"), std::string::npos);
}
