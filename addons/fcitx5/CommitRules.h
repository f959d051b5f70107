#pragma once

// The addon's decisions that need no fcitx5: which texts may be committed, which part of an open
// composition belongs into the document, and the input context's identifier on the bus.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::fcitx5 {

/// Why `text` may not be committed (InputMethodCommitProtocol's emptyText or unsafeText), or ""
/// when it may: non-empty, valid UTF-8 (no overlong forms, surrogates or code points above
/// U+10FFFF), and no control character (U+0000-U+001F, U+007F-U+009F) other than tab and line feed.
const char* textRefusal(std::string_view text);

/// One segment of an engine's preedit as fcitx5 holds it.
struct PreeditSegment {
    std::string text;
    /// Underlined or highlighted: how engines mark the composition itself.
    bool formatted = false;
    /// Marked by the engine as never to be committed.
    bool dontCommit = false;
};

/// What of an open composition is committed before the text. Segments marked do-not-commit never
/// are. When the composition is formatted, the unformatted segments after its last formatted one
/// are the engine's hints, not the composition (mozc appends " [Tabキーで選択]" to the preedit
/// it draws itself for a client that shows none), and are left out; an unformatted preedit is
/// taken whole.
std::string compositionText(const std::vector<PreeditSegment>& segments);

using ContextUUID = std::array<std::uint8_t, 16>;

/// The context's identifier: its UUID as 32 lowercase hex digits.
std::string contextIdentifier(const ContextUUID& uuid);
/// The UUID an identifier names; nullopt unless it is 32 hex digits.
std::optional<ContextUUID> parseContextIdentifier(std::string_view identifier);

} // namespace sorvane::fcitx5
