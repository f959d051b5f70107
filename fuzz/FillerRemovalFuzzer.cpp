// The rule-based cleanup, fed any bytes, invalid UTF-8 included.

#include "FuzzCheck.h"
#include "core/pipeline/FillerRemovalCleanupProvider.h"
#include "core/util/Text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = sorvane::fuzz::bytes(data, size);
    // Nothing is caught here, so an exception thrown by the cleanup on any input fails the run.
    const std::string cleaned = sorvane::FillerRemovalCleanupProvider::clean(text);
    // Invalid input may come out invalid; the check only demands that cleaning never breaks valid
    // text, for instance by cutting inside a multi-byte character.
    if (sorvane::text::isValidUTF8(text)) {
        sorvane::fuzz::check(sorvane::text::isValidUTF8(cleaned), "valid UTF-8 came out invalid");
    }
    return 0;
}
