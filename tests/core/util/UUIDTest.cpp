/*
 * Checks that UUIDs are written in one canonical text form, and that parsing accepts this form in
 * either letter case and refuses other shapes.
 */
#include "core/util/UUID.h"

#include <gtest/gtest.h>
#include <regex>

using namespace sorvane;

TEST(UUIDTest, RandomIsCanonicalUpperCaseVersion4AndFresh) {
    // The third group starts with the version, 4; the fourth starts with 8, 9, A or B because its
    // top two bits are the fixed variant, binary 10.
    const std::regex canonical("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    EXPECT_TRUE(std::regex_match(a.uuidString(), canonical)) << a.uuidString();
    EXPECT_NE(a, b);
}

TEST(UUIDTest, ParseAcceptsEitherCaseAndRoundTripsInUpperCase) {
    const auto parsed = UUID::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(UUID::parse(parsed->uuidString()), parsed);
}

TEST(UUIDTest, ParseRejectsAnythingButTheCanonicalForm) {
    for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
                            "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950g",
                            "0f8fad5b_d9cb-469f-a165-70867728950e"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
}
