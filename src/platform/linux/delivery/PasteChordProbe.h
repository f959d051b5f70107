#pragma once

#include "platform/linux/x11/X11KeyboardClient.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace sorvane {

class X11Connection;

/// The chord of one paste, worked out once: for the window in _NET_ACTIVE_WINDOW when it is first
/// asked for, its class, process and pseudo-terminals are read one time, and the clipboard client
/// (PRIMARY for Shift+Insert, the program's name), the keyboard (the chord) and the terminal rule
/// get the same answer. A new probe is made for every paste. Main thread.
class PasteChordProbe {
public:
    PasteChordProbe(std::shared_ptr<X11Connection> connection, std::vector<std::string> terminalClasses);

    /// The active window's chord (see pasteChordForWindow).
    const PasteChord& chord();
    /// The window it was found for; absent when no window was active.
    std::optional<xcb_window_t> window();

private:
    void find();

    std::shared_ptr<X11Connection> connection_;
    std::vector<std::string> terminalClasses_;
    bool found_ = false;
    std::optional<xcb_window_t> window_;
    PasteChord chord_;
};

} // namespace sorvane
