#pragma once

#include "core/util/UUID.h"

#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

enum class PasteMode { pasteOnly, pasteThenEnter };

/// "pasteOnly" / "pasteThenEnter".
std::string_view rawValue(PasteMode mode);
/// Exact, case-sensitive; any other text gives nullopt.
std::optional<PasteMode> pasteModeFromRawValue(std::string_view raw);

struct VoiceProfile {
    UUID id;
    std::string displayName;
    std::string sttLanguageHint;
    std::string transcriptionProviderID;
    std::string cleanupProviderID;
    std::string cleanupPrompt;
    PasteMode pasteMode;

    /// The built-in profile; the same value (same id) for the life of the process.
    static const VoiceProfile& defaultJapanese();

    friend bool operator==(const VoiceProfile&, const VoiceProfile&) = default;
};

} // namespace sorvane
