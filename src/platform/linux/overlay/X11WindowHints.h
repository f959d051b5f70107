#pragma once

#include <QRect>
#include <QtGui/qwindowdefs.h>
#include <vector>

namespace sorvane {

// EWMH hints and facts for this program's own windows, through the toolkit's X connection. Each
// does nothing (or answers false) when the application does not run on X11.

/// Whether the application runs on an X11 display.
bool isX11Application();

/// Asks the window manager to show `window` on every workspace (_NET_WM_DESKTOP 0xFFFFFFFF and
/// _NET_WM_STATE_STICKY, merged with the states already set). For a window that is not mapped:
/// the window manager reads both when it maps the window, and removes them when it is withdrawn.
void requestAllWorkspaces(WId window);

/// Asks the window manager again, for the mapped `window`, to keep it on every workspace and
/// above others (EWMH client messages). The properties set before mapping can be lost: a window
/// manager that is still withdrawing the window from its last hide deletes them after they were
/// written.
void reassertAllWorkspacesAndAbove(WId window);

/// Lets clicks pass also through the frame a reparenting window manager put around `window`
/// (an empty input shape on its parent): the toolkit empties the input shape of the window
/// itself only, and a window manager that does not carry input shapes over to its frame (openbox)
/// would take the clicks. Does nothing while the window's parent is the root.
void passClicksThroughFrame(WId window);

/// Watches the toolkit's X events for `window`: when it is put into a new frame, and whenever the
/// window manager gives that frame an input shape again, calls `passClicksThroughFrame`; when it
/// is mapped, `reassertAllWorkspacesAndAbove`. Active for the object's lifetime.
class FrameInputWatcher {
public:
    explicit FrameInputWatcher(WId window);
    ~FrameInputWatcher();
    FrameInputWatcher(const FrameInputWatcher&) = delete;
    FrameInputWatcher& operator=(const FrameInputWatcher&) = delete;

private:
    class Filter;
    Filter* filter_ = nullptr;
};

/// What the desktop's panels and docks cover, in X's pixels of the root window: the area of each
/// mapped window of type _NET_WM_WINDOW_TYPE_DOCK (a panel that reserves no space, such as an
/// Xfce panel set not to, is seen only this way), and the bottom strut any window reserves
/// (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT). Empty off X11.
std::vector<QRect> panelAreas();

/// Whether a compositing manager runs on the screen of `window` (someone owns _NET_WM_CM_Sn): only
/// then does a translucent window show its alpha channel instead of black.
bool isCompositingManagerRunning(WId window);

} // namespace sorvane
