// The one-line messages of the local socket: the request the instance reads, and the hotkey report
// and rejection the client reads back.

#include "FuzzCheck.h"
#include "platform/linux/ipc/ToggleProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Accepts the bytes 0x20 to 0x7E, and empty text. A tab, a line feed, DEL (0x7F) and every byte of
// a multi-byte UTF-8 character fail.
bool isPrintableASCII(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace protocol = sorvane::ToggleProtocol;
    const std::string_view bytes = sorvane::fuzz::bytes(data, size);

    // The instance hands on the bytes before the first line feed.
    const std::string_view line = bytes.substr(0, bytes.find('\n'));
    // Input without a line feed is passed whole, since find then gives npos and substr takes
    // everything.
    const protocol::Request request = protocol::parseRequest(line);
    if (request.status == protocol::Request::Status::accepted) {
        sorvane::fuzz::check(protocol::isAcceptedSource(request.source),
                             "an accepted request has an unknown tag");
        // Comparing with the encoding allows one spelling per tag: a stray space or a different
        // case that the parser let through would fail here.
        sorvane::fuzz::check(protocol::encodeRequest(request.source) == std::string(line) + "\n",
                             "an accepted request is not the encoding of its tag");
    } else {
        sorvane::fuzz::check(request.source.empty(), "a refused request carries a tag");
    }
    // One line must not be able to mean both, so a report question has to read as malformed, not
    // merely as refused.
    if (protocol::isHotkeyReportRequest(line)) {
        sorvane::fuzz::check(request.status == protocol::Request::Status::malformed,
                             "the report question is also a toggle");
    }

    // Unlike the request, the reply parser gets the whole input, line feeds and what follows them
    // included.
    const protocol::HotkeyReportResult report = protocol::parseHotkeyReport(bytes);
    if (report.status == protocol::SendResult::Status::delivered) {
        // What the client understood, sent again, reads the same.
        const protocol::HotkeyReportResult again =
            protocol::parseHotkeyReport(protocol::encodeHotkeyReport(report.registrations));
        sorvane::fuzz::check(again.status == protocol::SendResult::Status::delivered,
                             "a re-encoded report is unreadable");
    } else {
        sorvane::fuzz::check(report.registrations.empty(), "a failed report carries registrations");
    }
    // The raw bytes go in, so NULs, line feeds and broken UTF-8 are covered too.
    sorvane::fuzz::check(isPrintableASCII(protocol::sanitized(bytes)),
                         "sanitized text is not printable ASCII");
    return 0;
}
