#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace sorvane::cli {

/// `text` (a transcript, a stored history text, a server's words in an error) as it may be
/// written to `stream`: made deliverable, and with what could change a terminal's state shown as
/// visible escapes instead when the stream is a terminal (DeliverableText::visiblyEscaped), so
/// that the user sees what the text held.
std::string forOutput(std::string_view text, std::FILE* stream);

} // namespace sorvane::cli
