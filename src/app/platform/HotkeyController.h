#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sorvane {

/// Global hotkeys and the Fn key. Every accepted key event is reported to the `onPressed`
/// callback given at creation, with its source tag ("carbon-hotkey", "f19-hotkey", "enter-stop",
/// "fn-long-press", "direct-fn-eventtap"); the callback may be called from any thread. Each
/// registration writes its own log line. Main thread.
class HotkeyController {
public:
    virtual ~HotkeyController() = default;

    /// Ctrl+Shift+Space.
    virtual void registerCommandShiftSpace() = 0;
    /// F19, the bridge key for remapped Fn taps.
    virtual void registerF19Bridge() = 0;
    /// F18 and Ctrl+Alt+C.
    virtual void registerConversationModeHotKey() = 0;
    /// The Fn key; false when it cannot be watched.
    virtual bool registerFnKey() = 0;
    /// Whether a recording runs: registers Return as the stop key, or withdraws it.
    virtual void setRecordingActive(bool active) = 0;
};

using HotkeyPressedCallback = std::function<void(const std::string& source)>;

/// Creates the hotkey controller (once, at launch); nothing is registered yet.
using HotkeyControllerFactory =
    std::function<std::shared_ptr<HotkeyController>(HotkeyPressedCallback onPressed)>;

} // namespace sorvane
