#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

/// A 128-bit UUID. Its text is always the canonical 36-character form with upper-case
/// hexadecimal digits grouped 8-4-4-4-12.
class UUID {
public:
    /// A new random (version 4) UUID from the system's random source.
    static UUID random();
    /// Parses the canonical form in either letter case; anything else gives nullopt.
    static std::optional<UUID> parse(std::string_view text);

    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;

private:
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace sorvane
