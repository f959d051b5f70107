#pragma once

#include <functional>
#include <limits>
#include <string>

namespace sorvane {

/// The timing rules of the hotkeys, free of any window system: the F19 bridge measured from press
/// to release, the Fn key told apart as a tap or a long press (0.4 s or more), and the 0.25 s
/// debounce that the F19 and Fn releases share, so that one physical press arriving as both
/// yields one toggle. Times come from the injected clock (the main loop's), in seconds.
///
/// Writes "f19 key-down" and "f19 key-up duration=%.3f" to the debug log. Main thread.
class HotkeyTiming {
public:
    static constexpr double debounceInterval = 0.25;
    static constexpr double longPressThreshold = 0.4;

    using Clock = std::function<double()>;
    using Emit = std::function<void(const std::string& source)>;

    /// `emit` receives "f19-hotkey", "direct-fn-eventtap" or "fn-long-press".
    HotkeyTiming(Clock clock, Emit emit);

    /// F19 went down: the time is noted and logged; nothing is emitted.
    void f19Pressed();
    /// F19 came up: "f19-hotkey" unless a toggle was accepted 0.25 s or less before.
    void f19Released();
    /// The Fn key's state as the keyboard reports it now. A change to up emits "fn-long-press"
    /// (held 0.4 s or more) or "direct-fn-eventtap", unless debounced; a report that does not
    /// change the state does nothing.
    void fnChanged(bool fnDown);

    bool fnIsDown() const { return fnIsDown_; }

private:
    bool acceptToggle(double now);

    static constexpr double distantPast = -std::numeric_limits<double>::infinity();

    Clock clock_;
    Emit emit_;
    bool fnIsDown_ = false;
    double lastFnPress_ = distantPast;
    double fnPressStart_ = distantPast;
    double f19PressStart_ = distantPast;
};

} // namespace sorvane
