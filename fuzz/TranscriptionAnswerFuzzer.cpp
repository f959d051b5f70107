// The decoding of the speech-to-text service's 2xx answer body, plain and verbose.

#include "FuzzCheck.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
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
        const std::string text = sorvane::GroqTranscriptionProvider::decodeAnswer(body);
        sorvane::fuzz::check(sorvane::text::isValidUTF8(text), "the decoded text is not valid UTF-8");
        // The verbose reading agrees on the text, and its segments go through the filter (the
        // audio is never silent here, so only the number rules act).
        const sorvane::TranscriptionAnswer answer =
            sorvane::GroqTranscriptionProvider::decodeVerboseAnswer(body);
        sorvane::fuzz::check(answer.text == text, "the verbose reading gives another text");
        const sorvane::SegmentFilter::Result filtered =
            sorvane::SegmentFilter::filter(answer, [](double, double) { return false; });
        if (filtered.dropped.empty()) {
            sorvane::fuzz::check(filtered.text == text, "a text changed although no segment was dropped");
        }
        sorvane::fuzz::check(sorvane::text::isValidUTF8(filtered.text),
                             "the filtered text is not valid UTF-8");
    } catch (const sorvane::ResponseDecodingError& error) {
        // The message names what was wrong and never quotes the body: it is one of these.
        static constexpr std::string_view messages[] = {
            "the transcription answer is not valid JSON",
            "the transcription answer holds a number too large to read",
            "the transcription answer cannot be read",
            "the transcription answer is not a JSON object",
            "the transcription answer has no string \"text\"",
        };
        sorvane::fuzz::check(std::find(std::begin(messages), std::end(messages), error.what()) !=
                                 std::end(messages),
                             "unexpected decoding error message");
    }
    return 0;
}
