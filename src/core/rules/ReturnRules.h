#pragma once

#include "core/pipeline/VoiceProfile.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// Windows that get the paste without Return, whatever key stopped the recording: chat
/// applications where Return sends a half-written message. Chosen by the user in the setting
/// `no-return-window-classes` (comma-separated WM_CLASS class names, or Wayland app ids where
/// the window is known); empty, and so without effect, unless set. Pure.
struct ReturnRules {
    static constexpr const char* settingKey = "no-return-window-classes";
    /// "true" gives terminals the Return other windows get (chat programs running in a terminal);
    /// unset or anything else, a terminal gets no Return: a dictated sentence pressed into a shell
    /// with Return is run as a command.
    static constexpr const char* returnInTerminalsKey = "return-in-terminals";

    /// A chat application whose class the settings window offers to add with one click.
    struct Suggestion {
        std::string name;        ///< as the user knows it
        std::string windowClass; ///< its WM_CLASS class (or app id)
    };

    /// Comma-separated class names, blanks around them dropped, empty items and repeats (without
    /// regard to ASCII case) dropped.
    static std::vector<std::string> parse(std::string_view setting);
    /// The setting's value for `classes`: "a,b,c".
    static std::string format(const std::vector<std::string>& classes);
    /// Whether a window of `windowClass` is listed (compared without regard to ASCII case).
    static bool withholdsReturn(const std::optional<std::string>& windowClass,
                                const std::vector<std::string>& classes);
    /// The paste mode for a window of `windowClass`: `chosen`, or pasteOnly when it is listed.
    static PasteMode pasteMode(PasteMode chosen, const std::optional<std::string>& windowClass,
                               const std::vector<std::string>& classes);
    /// Whether a terminal gets no Return, by the setting `return-in-terminals` (its value as
    /// read; nullopt: unset).
    static bool withholdsReturnInTerminal(const std::optional<bool>& returnInTerminals) {
        return !returnInTerminals.value_or(false);
    }
    /// Common chat applications on Linux desktops, none of them listed by default.
    static const std::vector<Suggestion>& suggestedChatApplications();
};

} // namespace sorvane
