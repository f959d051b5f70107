#pragma once

#include <QRect>
#include <optional>

namespace sorvane {

class X11Connection;

/// The frame of the window in _NET_ACTIVE_WINDOW in root coordinates (X's pixels): the window's
/// own area widened by the decorations the window manager reports in _NET_FRAME_EXTENTS. Absent
/// when no window is active or it is gone.
std::optional<QRect> activeWindowFrame(X11Connection& connection);

} // namespace sorvane
