#pragma once

namespace sorvane {

/// The tray application on an X11 display: builds every service of the orchestration for this
/// session, launches it, runs the event loop until the menu's "終了", SIGTERM, SIGINT or SIGHUP
/// asks it to end (or the X server goes away), then runs the exit handling. Returns the process's
/// exit status; a missing display is reported on standard error with status 1.
int runTrayApplication(int argc, char** argv);

} // namespace sorvane
