/*
 * Makes, reads and prints 128-bit identifiers held as sixteen bytes in the order their digits are
 * written. Random bytes get their version and variant bits forced before they are wrapped, while
 * parsing accepts exactly the grouping that printing produces, so printed text parses back to an
 * equal value. The one thing kept between calls is a random device per thread.
 */
#include "core/util/UUID.h"

#include <random>

namespace sorvane {

UUID UUID::random() {
    // std::random_device reads the kernel's random source; one draw per 32 bits.
    static thread_local std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t r = device();
        for (std::size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byteIndex = 0;
    // Holds the first digit of a pair, or -1 while none is waiting. For "3F", 3 is kept first,
    // then 3 << 4 | 15 stores 63.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Skipping these four hyphens leaves 32 digits of the 36 characters, so byteIndex ends at
        // 16 and cannot run past the array.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::nullopt;
            }
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes[byteIndex++] = static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Two digits per byte put these hyphens after 8, 12, 16 and 20 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

} // namespace sorvane
