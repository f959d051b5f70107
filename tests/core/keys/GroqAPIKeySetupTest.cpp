#include "core/keys/GroqAPIKeySetup.h"

#include "core/keys/KeychainStore.h"
#include "core/util/Text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace sorvane;

namespace {

/// The earlier normalisation, kept as the reference the one-pass version must agree with: trim
/// white space, strip quotes from both ends, trim again, and repeat until nothing changes. Each
/// round copies the whole text, so a value wrapped in many layers took quadratic time.
std::optional<std::string> layeredNormalization(std::string_view text) {
    std::string key = text::trimWhitespaceAndNewlines(text);
    for (;;) {
        std::string_view inner = key;
        const auto isQuote = [](char c) { return c == '"' || c == '\''; };
        while (!inner.empty() && isQuote(inner.front())) {
            inner.remove_prefix(1);
        }
        while (!inner.empty() && isQuote(inner.back())) {
            inner.remove_suffix(1);
        }
        std::string next = text::trimWhitespaceAndNewlines(inner);
        if (next == key) {
            break;
        }
        key = std::move(next);
    }
    if (key.empty()) {
        return std::nullopt;
    }
    return key;
}

} // namespace

TEST(GroqAPIKeySetupTest, PagesOpenedForTheUser) {
    EXPECT_EQ(GroqAPIKeySetup::apiKeyURL, "https://console.groq.com/keys");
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

TEST(GroqAPIKeySetupTest, OnePassNormalisationAgreesWithTheLayeredOneOnTrickyTexts) {
    const std::string layers = " \"\u3000'\t\"\r\n ";
    const std::string tricky[] = {
        "",
        "gsk_abc",
        " ' \" ' ",
        "'\"'\"'",
        "\"gsk_abc\" '",
        "' \u3000\"gsk \"abc\"\u3000 '",
        "\u00A0\u2028gsk_abc\u2029\u0085", // no-break space and the Unicode line breaks
        "\xEF\xBB\xBFgsk_abc",             // a byte-order mark is not white space
        "\"\xFF\"",                        // invalid UTF-8 between quotes
        "\xE3\x80 '",                      // a cut-off ideographic space before a quote
        "' \xE3\x80\x80\x80 '",            // a stray continuation byte after one
        "\xF0\xE3\x80\x80x\xC2\x85\"",     // white space right after malformed bytes
        "\xC2",
        "'\xC2'",
        "\xE3\x80\x80",
        "a\x00b",
        " \x00 ",
        layers + "k" + layers,
        layers + "k e y" + layers + layers,
    };
    for (const std::string& text : tricky) {
        EXPECT_EQ(GroqAPIKeySetup::normalizedAPIKey(text), layeredNormalization(text)) << "[" << text << "]";
    }

    // Every text of up to five pieces from an alphabet of quotes, blanks, letters and pieces of
    // multi-byte characters.
    const std::vector<std::string> alphabet = {" ", "\"", "'", "k", "\u3000", "\xE3", "\x80", "\n"};
    std::vector<std::string> texts = {""};
    for (int length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const std::string& text : texts) {
            for (const std::string& piece : alphabet) {
                longer.push_back(text + piece);
            }
        }
        for (const std::string& text : longer) {
            ASSERT_EQ(GroqAPIKeySetup::normalizedAPIKey(text), layeredNormalization(text))
                << "[" << text << "]";
        }
        texts = std::move(longer);
    }
}

TEST(GroqAPIKeySetupTest, AValueInThousandsOfLayersIsStillUnwrapped) {
    std::string text;
    for (int i = 0; i < 16 * 1024; ++i) {
        text += i % 2 == 0 ? "\" " : "' ";
    }
    const std::string wrapped = text + "gsk_abc" + text;
    EXPECT_EQ(GroqAPIKeySetup::normalizedAPIKey(wrapped), "gsk_abc");
    EXPECT_EQ(GroqAPIKeySetup::normalizedAPIKey(text), std::nullopt);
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
