#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace sorvane {

class X11Connection;

/// The two strings of WM_CLASS.
struct WindowClass {
    std::optional<std::string> instanceName; ///< the first string ("gnome-terminal-server")
    std::optional<std::string> className;    ///< the second string ("Gnome-terminal")
};

/// The window in the root's _NET_ACTIVE_WINDOW; absent when the property is missing or None.
std::optional<xcb_window_t> activeWindow(X11Connection& connection);
/// WM_CLASS of `window`; both absent when the window has none or no longer exists.
WindowClass windowClass(X11Connection& connection, xcb_window_t window);
/// _NET_WM_NAME (UTF-8), else WM_NAME; absent when neither is set or the window is gone.
std::optional<std::string> windowTitle(X11Connection& connection, xcb_window_t window);
/// _NET_WM_PID: the process that made the window, as its client says; absent when not set.
std::optional<std::uint32_t> windowProcessID(X11Connection& connection, xcb_window_t window);
/// The process of the X client that made `resource` (a window), as the X server knows it (the
/// X-Resource extension); absent for a remote client, a server without the extension, or a
/// resource that is gone.
std::optional<std::uint32_t> clientProcessID(X11Connection& connection, xcb_window_t resource);
/// The windows the window manager lists in the root's _NET_CLIENT_LIST (its managed top-level
/// windows, oldest first); empty without one.
std::vector<xcb_window_t> clientWindows(X11Connection& connection);
/// Whether an input method serves the display (it names itself in the root's XIM_SERVERS, as
/// fcitx5 and ibus do): keys may then wait in it a while before they reach a window.
bool inputMethodServes(X11Connection& connection);
/// Whether the window still exists.
bool windowExists(X11Connection& connection, xcb_window_t window);

/// Whether the process `pid` holds the master side of a pseudo-terminal: it runs a terminal
/// (a terminal emulator, or a program with a terminal panel), so its keyboard focus may be one.
/// False when its descriptors cannot be read (another user's process, or gone).
bool processHoldsPseudoTerminal(std::uint32_t pid, const std::string& procRoot = "/proc");

} // namespace sorvane
