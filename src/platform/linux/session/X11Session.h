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

/// Every service of the orchestration on an X11 display, built from the backends: keys and
/// focus over the program's own X connection, windows and clipboard through Qt, the recorder on
/// the sound server, media pause over the session bus, the key store, the settings file and the
/// toggle socket.
struct X11Session {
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
X11Session makeX11Session(QApplication& application, std::shared_ptr<X11Connection> connection,
                          bool waylandSession = false);

} // namespace sorvane
