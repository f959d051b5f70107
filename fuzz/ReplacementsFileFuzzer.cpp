// The replacements file and one pass of it over a transcript. The input is the file's text, a NUL
// byte, then the transcript (without a NUL, the whole input is both). The pass must keep valid
// UTF-8 valid, change nothing with an empty table, and stay linear (libFuzzer's time limit).

#include "FuzzCheck.h"
#include "core/text/Replacements.h"
#include "core/util/Text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = sorvane::fuzz::bytes(data, size);
    const std::size_t nul = input.find('\0');
    const std::string_view fileText = input.substr(0, nul);
    const std::string_view transcript = nul == std::string_view::npos ? input : input.substr(nul + 1);

    const sorvane::Replacements table = sorvane::Replacements::parse(fileText);
    std::size_t lines = 1;
    for (const char c : fileText) {
        lines += c == '\n' ? 1 : 0;
    }
    for (const sorvane::Replacements::Problem& problem : table.problems()) {
        sorvane::fuzz::check(problem.line >= 1 && problem.line <= lines,
                             "a problem names a line past the end");
    }

    const std::string replaced = table.apply(transcript);
    if (table.empty()) {
        sorvane::fuzz::check(replaced == transcript, "an empty table changed the text");
    }
    if (sorvane::text::isValidUTF8(transcript)) {
        sorvane::fuzz::check(sorvane::text::isValidUTF8(replaced), "valid UTF-8 came out invalid");
    }
    return 0;
}
