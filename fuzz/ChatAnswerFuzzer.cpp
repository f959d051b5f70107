// The decoding of the chat service's 2xx answer body (the cleanup step).

#include "FuzzCheck.h"
#include "core/pipeline/GroqCleanupProvider.h"
#include "core/pipeline/ResponseDecodingError.h"
#include "core/util/Text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(sorvane::fuzz::bytes(data, size));
    try {
        const std::string text = sorvane::GroqCleanupProvider::decodeAnswer(body, "transcript");
        sorvane::fuzz::check(sorvane::text::isValidUTF8(text), "the decoded text is not valid UTF-8");
    } catch (const sorvane::ResponseDecodingError& error) {
        // The message names what was wrong and never quotes the body: it is one of these.
        static constexpr std::string_view messages[] = {
            "the cleanup answer is not valid JSON",
            "the cleanup answer holds a number too large to read",
            "the cleanup answer cannot be read",
            "the cleanup answer is not a JSON object",
            "the cleanup answer has no \"choices\" array",
            "the cleanup answer has a choice without a message with string \"role\" and \"content\"",
        };
        sorvane::fuzz::check(std::find(std::begin(messages), std::end(messages), error.what()) !=
                                 std::end(messages),
                             "unexpected decoding error message");
    }
    return 0;
}
