// The chat cleanup's faithfulness guard, and the deliverable form every server text is given,
// on a rule-based text and a chat answer the input splits into.

#include "FuzzCheck.h"
#include "core/pipeline/FaithfulCleanupProvider.h"
#include "core/text/DeliverableText.h"
#include "core/util/Text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace sorvane;

void checkDeliverable(std::string_view text) {
    const std::string deliverable = DeliverableText::make(text);
    fuzz::check(text::isValidUTF8(deliverable), "the deliverable text is not valid UTF-8");
    fuzz::check(!DeliverableText::holdsControls(deliverable), "the deliverable text holds a control");
    fuzz::check(DeliverableText::make(deliverable) == deliverable,
                "making a text deliverable twice changed it");
    const std::string terminal = DeliverableText::forTerminal(text);
    fuzz::check(!DeliverableText::holdsLineBreak(terminal), "a terminal's text holds a line break");
    fuzz::check(!DeliverableText::holdsControls(terminal), "a terminal's text holds a control");
    const std::string shown = DeliverableText::visiblyEscaped(text);
    fuzz::check(shown.find('\x1b') == std::string::npos && shown.find('\r') == std::string::npos,
                "the escaped text holds ESC or CR");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::bytes(data, size);
    // The first byte says where the rule-based text ends and the answer begins.
    const std::size_t split = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
    const std::string_view ruleBased = size == 0 ? input : input.substr(1, split);
    const std::string_view answer = size == 0 ? input : input.substr(1 + split);
    checkDeliverable(input);
    const std::string safeRuleBased = DeliverableText::make(ruleBased);
    if (!FaithfulCleanupProvider::judge(safeRuleBased, answer)) {
        // An accepted answer adds no control and, to a one-line text, no line break.
        fuzz::check(!DeliverableText::holdsControls(answer), "an accepted answer holds a control");
        fuzz::check(DeliverableText::holdsLineBreak(safeRuleBased) ||
                        !DeliverableText::holdsLineBreak(text::trimmedWhitespaceAndNewlines(answer)),
                    "an accepted answer added a line break");
    }
    return 0;
}
