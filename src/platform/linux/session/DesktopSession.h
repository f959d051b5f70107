#pragma once

#include "app/AppEnvironment.h"

#include <memory>

class QApplication;

namespace sorvane {

class QtBackgroundExecutor;
class QtFileDescriptorWatcher;
class QtMainLoop;
class MprisYouTubePauseController;
class X11Connection;
struct WaylandServices;

/// Every service of the orchestration on the user's desktop, built from the backends. On an X11
/// desktop: keys and focus over the program's own X connection, windows and clipboard through Qt.
/// In a Wayland session Sorvane's own windows still live on XWayland (the same X connection), while
/// the keys, the focus and the clipboard of native windows go through the mechanisms that
/// WaylandServices found (portals, wlroots protocols, /dev/uinput). Both: the recorder on the
/// sound server, media pause over the session bus, the key store, the settings file and the
/// toggle socket.
struct DesktopSession {
    std::shared_ptr<X11Connection> connection;
    std::shared_ptr<QtMainLoop> mainLoop;
    std::shared_ptr<QtBackgroundExecutor> executor;
    std::shared_ptr<QtFileDescriptorWatcher> watcher;
    /// Also in the environment; the exit ends its work (see MprisYouTubePauseController::shutDown).
    std::shared_ptr<MprisYouTubePauseController> media;
    /// The Wayland mechanisms, in a Wayland session; null otherwise.
    std::shared_ptr<WaylandServices> wayland;
    AppEnvironment environment;
};

/// Builds the session on `connection`; the QApplication must exist and outlive it. The
/// connection's loss quits the main loop (through the normal exit path). In a Wayland session
/// (`waylandSession`, the X connection then going to XWayland) the keys, the focus and the
/// clipboard of native windows go through the mechanisms the session offers (WaylandServices).
DesktopSession makeDesktopSession(QApplication& application, std::shared_ptr<X11Connection> connection,
                                  bool waylandSession = false);

} // namespace sorvane
