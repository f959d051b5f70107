/*
 * Stateless helpers that work only on their arguments, so they can be called in any order. A text
 * is judged by decoding it one code point at a time and stopping at the first malformed or refused
 * one. A composition is joined from its segments once a backward scan has found where it ends. The
 * identifier functions convert between bytes and hex; parsing also takes uppercase digits, so
 * formatting a parsed identifier can change its case.
 */
#include "CommitRules.h"

#include "core/delivery/InputMethodCommitProtocol.h"

namespace sorvane::fcitx5 {

namespace {

/// The code point starting at `text[index]`, advancing `index` past it; nullopt for a malformed
/// sequence.
std::optional<char32_t> decode(std::string_view text, std::size_t& index) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    if (lead < 0x80) {
        ++index;
        return lead;
    }
    std::size_t length = 0;
    char32_t point = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Keeps the loop below inside the text: a text ending in E3 81 has two bytes left where the
    // lead byte calls for three.
    if (text.size() - index < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(index + i);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        point = (point << 6) | (next & 0x3F);
    }
    // The bit patterns alone let these through: C0 AF gives 0x2F, below the two-byte minimum 0x80;
    // ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return std::nullopt;
    }
    // Moved only on success, so after nullopt the index still points at the bad lead byte and a
    // caller that went on would loop forever.
    index += length;
    return point;
}

bool isRefusedControl(char32_t point) {
    if (point == U'\t' || point == U'\n') {
        return false;
    }
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

} // namespace

const char* textRefusal(std::string_view text) {
    if (text.empty()) {
        return InputMethodCommitProtocol::emptyText;
    }
    for (std::size_t index = 0; index < text.size();) {
        const std::optional<char32_t> point = decode(text, index);
        if (!point || isRefusedControl(*point)) {
            return InputMethodCommitProtocol::unsafeText;
        }
    }
    return InputMethodCommitProtocol::noReason;
}

std::string compositionText(const std::vector<PreeditSegment>& segments) {
    // Stays at the full size when no committable segment is formatted. With formatted "a", plain
    // "b", formatted "c" and plain "d", the scan sets it to 3 and the result is "abc": plain text
    // between formatted segments is kept.
    std::size_t end = segments.size();
    for (std::size_t i = segments.size(); i > 0; --i) {
        if (segments[i - 1].formatted && !segments[i - 1].dontCommit) {
            end = i;
            break;
        }
    }
    std::string text;
    for (std::size_t i = 0; i < end; ++i) {
        if (!segments[i].dontCommit) {
            text += segments[i].text;
        }
    }
    return text;
}

std::string contextIdentifier(const ContextUUID& uuid) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string identifier;
    identifier.reserve(uuid.size() * 2);
    for (const std::uint8_t byte : uuid) {
        identifier += digits[byte >> 4];
        identifier += digits[byte & 0x0F];
    }
    return identifier;
}

std::optional<ContextUUID> parseContextIdentifier(std::string_view identifier) {
    ContextUUID uuid{};
    // The exact length is what makes the reads at 2 * i and 2 * i + 1 valid.
    if (identifier.size() != uuid.size() * 2) {
        return std::nullopt;
    }
    const auto value = [](char digit) -> int {
        if (digit >= '0' && digit <= '9') {
            return digit - '0';
        }
        if (digit >= 'a' && digit <= 'f') {
            return digit - 'a' + 10;
        }
        if (digit >= 'A' && digit <= 'F') {
            return digit - 'A' + 10;
        }
        return -1;
    };
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const int high = value(identifier[2 * i]);
        const int low = value(identifier[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "a7" gives 10 * 16 + 7 = 167; two digits reach 255 at most, so the cast loses nothing.
        uuid[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return uuid;
}

} // namespace sorvane::fcitx5
