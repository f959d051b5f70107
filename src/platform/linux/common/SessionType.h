#pragma once

#include <cstdlib>
#include <string_view>

namespace sorvane {

/// Whether this is a Wayland session: WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE says so.
/// Sorvane's windows then run through XWayland.
inline bool isWaylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    return (wayland != nullptr && *wayland != '\0') ||
           (session != nullptr && std::string_view(session) == "wayland");
}

/// The window flags that keep one of Sorvane's floating windows (overlay, popup) from ever taking
/// the focus. Under XWayland the window is also left out of the compositor's window management
/// (override-redirect): a tiling compositor would otherwise tile it and give it the keyboard focus
/// when it appears, whatever its hints say, and the paste would land in it.
template <typename Flags> Flags floatingWindowFlags(Flags flags, Flags bypassWindowManager) {
    return isWaylandSession() ? (flags | bypassWindowManager) : flags;
}

} // namespace sorvane
