#pragma once

#include <string_view>

/// The source tags that name where a start or stop request came from. Compared by exact,
/// case-sensitive equality.
namespace sorvane::ToggleSource {

/// The Fn key tapped (pressed and released within 0.4 s).
inline constexpr std::string_view directFnEventTap = "direct-fn-eventtap";
/// The F19 bridge key released.
inline constexpr std::string_view f19Hotkey = "f19-hotkey";
/// The Fn key held at least 0.4 s, or one of the conversation-mode hotkeys.
inline constexpr std::string_view fnLongPress = "fn-long-press";
/// Ctrl+Shift+Space, or a hotkey whose identity could not be read.
inline constexpr std::string_view carbonHotkey = "carbon-hotkey";
/// Return, registered only while recording.
inline constexpr std::string_view enterStop = "enter-stop";
/// The status menu's start/stop entry.
inline constexpr std::string_view menu = "menu";
/// Conversation mode turned on while idle (given to the start directly, never a toggle).
inline constexpr std::string_view conversationModeStart = "conversation-mode-start";
/// Conversation mode turned off while recording (given to the finish directly; discards the recording).
inline constexpr std::string_view conversationModeCancel = "conversation-mode-cancel";
/// The automatic restart after a pasted utterance in conversation mode.
inline constexpr std::string_view conversationModeAuto = "conversation-mode-auto";

/// A tap-type Fn event, held briefly so that a long press can cancel it.
constexpr bool isFnTap(std::string_view source) {
    return source == directFnEventTap || source == f19Hotkey;
}

/// The tags subject to the conversation-mode windows.
constexpr bool isFnFamily(std::string_view source) {
    return source == fnLongPress || isFnTap(source);
}

/// One of the tags above.
constexpr bool isKnown(std::string_view source) {
    return isFnFamily(source) || source == carbonHotkey || source == enterStop || source == menu ||
           source == conversationModeStart || source == conversationModeCancel ||
           source == conversationModeAuto;
}

} // namespace sorvane::ToggleSource
