/*
 * Looks up the active window and its chord on the first question and keeps both, so chord() and
 * window() describe the same window even if the focus moves in between.
 */
#include "platform/linux/delivery/PasteChordProbe.h"

#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11WindowProperties.h"

#include <utility>

namespace sorvane {

PasteChordProbe::PasteChordProbe(std::shared_ptr<X11Connection> connection,
                                 std::vector<std::string> terminalClasses)
    : connection_(std::move(connection)), terminalClasses_(std::move(terminalClasses)) {}

void PasteChordProbe::find() {
    if (found_) {
        return;
    }
    // Kept apart from window_, because finding no window is also an answer that must not be looked
    // up again.
    found_ = true;
    window_ = activeWindow(*connection_);
    chord_ = pasteChordForWindow(*connection_, window_, terminalClasses_);
}

const PasteChord& PasteChordProbe::chord() {
    find();
    return chord_;
}

std::optional<xcb_window_t> PasteChordProbe::window() {
    find();
    return window_;
}

} // namespace sorvane
