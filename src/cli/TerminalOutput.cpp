/*
 * Chooses between visibly escaped and merely deliverable text on each call, by asking isatty about
 * the stream's descriptor.
 */
#include "cli/TerminalOutput.h"

#include "core/text/DeliverableText.h"

#include <unistd.h>

namespace sorvane::cli {

std::string forOutput(std::string_view text, std::FILE* stream) {
    if (::isatty(::fileno(stream)) == 1) {
        return DeliverableText::visiblyEscaped(text);
    }
    return DeliverableText::make(text);
}

} // namespace sorvane::cli
