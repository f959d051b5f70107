#pragma once

#include <QtGui/qwindowdefs.h>

namespace sorvane {

// EWMH hints and facts for this program's own windows, through the toolkit's X connection. Each
// does nothing (or answers false) when the application does not run on X11.

/// Whether the application runs on an X11 display.
bool isX11Application();

/// Asks the window manager to show `window` on every workspace (_NET_WM_DESKTOP 0xFFFFFFFF and
/// _NET_WM_STATE_STICKY, merged with the states already set). For a window that is not mapped:
/// the window manager reads both when it maps the window, and removes them when it is withdrawn.
void requestAllWorkspaces(WId window);

/// Whether a compositing manager runs on the screen of `window` (someone owns _NET_WM_CM_Sn): only
/// then does a translucent window show its alpha channel instead of black.
bool isCompositingManagerRunning(WId window);

} // namespace sorvane
