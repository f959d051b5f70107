#pragma once

#include <QRect>
#include <optional>

class QWidget;

namespace sorvane::popup {

// What the panel asks of the X desktop, through the toolkit's own X connection. Off X11 (a
// Wayland session without XWayland) each falls back to what the toolkit does by itself.

/// Whether see-through windows are drawn as such: on X11, whether a compositing manager runs
/// (owns _NET_WM_CM_Sn); elsewhere true.
bool translucentWindowsAvailable();

/// Asks the window manager to show `window` on every workspace (_NET_WM_DESKTOP 0xFFFFFFFF and
/// _NET_WM_STATE_STICKY, merged with the states already set). Call before it is shown; creates its
/// native window.
void showOnAllWorkspaces(QWidget& window);

/// The frame of the active window (_NET_ACTIVE_WINDOW) in the toolkit's logical coordinates;
/// absent when there is none, it is gone or this is not X11.
std::optional<QRect> activeWindowFrame();

} // namespace sorvane::popup
