// Runs a fuzz entry point over every file of its seed corpus and of its regressions folder, so the
// ordinary build (any compiler, no libFuzzer) keeps each known input passing. An input that breaks
// a check aborts this test, as it stops the fuzzer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    if (fs::is_directory(folder)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const fs::path& file) {
    SCOPED_TRACE(file.string());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    ASSERT_TRUE(in) << "cannot open " << file;
    std::string bytes;
    char buffer[64 * 1024];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
        bytes.append(buffer, n);
    }
    ASSERT_FALSE(std::ferror(in.get())) << "cannot read " << file;
    // libFuzzer never passes a null pointer, even for an empty input.
    static const std::uint8_t empty = 0;
    const auto* data = bytes.empty() ? &empty : reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_EQ(LLVMFuzzerTestOneInput(data, bytes.size()), 0);
}

} // namespace

// SORVANE_FUZZ_SUITE names the suite after the target, so each replay is its own CTest test.
TEST(SORVANE_FUZZ_SUITE, EverySeedInputPasses) {
    const std::vector<fs::path> seeds = filesIn(SORVANE_FUZZ_CORPUS_DIR);
    ASSERT_FALSE(seeds.empty()) << "no seed inputs in " << SORVANE_FUZZ_CORPUS_DIR;
    for (const fs::path& file : seeds) {
        replay(file);
    }
}

TEST(SORVANE_FUZZ_SUITE, EveryRegressionInputPasses) {
    for (const fs::path& file : filesIn(SORVANE_FUZZ_REGRESSIONS_DIR)) {
        replay(file);
    }
}
