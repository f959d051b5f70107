#pragma once

#include <string_view>

namespace sorvane {

/// The floating recording overlay: a small pill at the bottom centre of the screen that never
/// takes focus and lets clicks pass through. Main thread.
class OverlayWindowController {
public:
    /// The looks the orchestration shows.
    enum class State { recording, processing, pasted, failed, conversationIdle };

    virtual ~OverlayWindowController() = default;

    /// Applies the look, places the window and brings it to the front without activating
    /// anything. A look stays until the next show or hide.
    virtual void show(State state) = 0;
    /// Stops both animations and takes the window off screen; the glow is kept.
    virtual void hide() = 0;
    /// The live input level for the waveform, limited to 0...1.
    virtual void setLevel(double level) = 0;
    /// The conversation-mode glow of the border; independent of the look and of visibility.
    virtual void setConversationGlow(bool on) = 0;
};

/// "recording", "processing", "pasted", "failed", "conversationIdle".
constexpr std::string_view overlayStateName(OverlayWindowController::State state) {
    switch (state) {
    case OverlayWindowController::State::recording:
        return "recording";
    case OverlayWindowController::State::processing:
        return "processing";
    case OverlayWindowController::State::pasted:
        return "pasted";
    case OverlayWindowController::State::failed:
        return "failed";
    case OverlayWindowController::State::conversationIdle:
        return "conversationIdle";
    }
    return "unknown";
}

} // namespace sorvane
