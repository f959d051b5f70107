// Where the program finds its documentation: from a build tree, the source tree's.

#include "app/Paths.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(Paths, TheSetupGuideOfABuildIsTheSourceTreesAndItsAddressAFileURL) {
    const std::filesystem::path guide =
        std::filesystem::canonical(SORVANE_FIXTURES_DIR "/../../docs/setup-ja.md");
    ASSERT_FALSE(Paths::setupGuide().empty());
    EXPECT_EQ(std::filesystem::canonical(Paths::setupGuide()), guide);
    const std::string url = Paths::setupGuideURL();
    EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
    EXPECT_NE(url.find("/docs/setup-ja.md"), std::string::npos) << url;
    // Nothing in it that a URL must not hold as it stands.
    EXPECT_EQ(url.find_first_of(" \"<>\\^`{|}#?"), std::string::npos) << url;
}

} // namespace
} // namespace sorvane
