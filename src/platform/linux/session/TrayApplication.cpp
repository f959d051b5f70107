#include "platform/linux/session/TrayApplication.h"

#include "app/AppDelegate.h"
#include "app/DebugLog.h"
#include "core/util/CoreDumps.h"
#include "core/util/Text.h"
#include "platform/linux/common/SessionType.h"
#include "platform/linux/media/MprisYouTubePauseController.h"
#include "platform/linux/qt/QtBackgroundExecutor.h"
#include "platform/linux/qt/QtMainLoop.h"
#include "platform/linux/session/DesktopSession.h"
#include "platform/linux/session/WaylandServices.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Error.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace sorvane {

namespace {

// Signals end the event loop through a pipe watched by the loop (a handler may only write(2)).
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
}

void installTerminationSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

/// The exit handling, run once: at the end of the event loop, or from exit() when the toolkit
/// ends the process itself (it does when its own X connection breaks).
std::function<void()>* pendingTermination = nullptr;

void runTerminationOnce() {
    if (pendingTermination != nullptr) {
        std::function<void()> terminate = std::move(*pendingTermination);
        delete pendingTermination;
        pendingTermination = nullptr;
        terminate();
    }
}

} // namespace

int runTrayApplication(int argc, char** argv) {
    // The API key, the dictated texts and a saved clipboard never reach a core file. In an X11
    // session the memory is also closed to the user's other programs at once; in a Wayland
    // session once the mechanisms are known, since the desktop portal refuses a caller it cannot
    // read.
    core_dumps::disable();
    if (!isWaylandSession()) {
        core_dumps::makeUnreadable();
    }
    std::shared_ptr<X11Connection> connection;
    try {
        connection = std::make_shared<X11Connection>();
    } catch (const X11Error& error) {
        if (isWaylandSession()) {
            // Sorvane's windows and the X11 keys run through XWayland.
            std::fprintf(stderr,
                         "sorvane: %s (in a Wayland session Sorvane needs XWayland: enable it in the "
                         "compositor, which then sets DISPLAY)\n",
                         error.what());
        } else {
            std::fprintf(stderr, "sorvane: %s\n", error.what());
        }
        return 1;
    }
    // The windows and the clipboard go through X as well, also under XWayland.
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication::setApplicationName("Sorvane");
    QApplication::setDesktopFileName("sorvane");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    DesktopSession session = makeDesktopSession(application, connection, isWaylandSession());
    if (isWaylandSession()) {
        const bool asksThePortal =
            session.wayland && (session.wayland->choices.paste == PasteMechanism::remoteDesktopPortal ||
                                session.wayland->choices.globalShortcuts);
        if (asksThePortal) {
            DebugLog::write("core dumps off; the memory stays readable by the user's programs: the desktop "
                            "portal refuses a caller it cannot read");
        } else {
            core_dumps::makeUnreadable();
        }
    }
    const std::shared_ptr<QtMainLoop> mainLoop = session.mainLoop;
    const std::shared_ptr<QtBackgroundExecutor> executor = session.executor;
    const std::shared_ptr<MprisYouTubePauseController> media = session.media;
    std::shared_ptr<AppDelegate> delegate = AppDelegate::create(std::move(session.environment));

    installTerminationSignals();
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [mainLoop] {
        unsigned char number = 0;
        while (::read(signalPipe[0], &number, 1) == 1) {
            DebugLog::write(text::format("app quit signal=%s", sigabbrev_np(number)));
        }
        mainLoop->quit();
    });

    pendingTermination = new std::function<void()>([weak = std::weak_ptr<AppDelegate>(delegate), media] {
        if (auto self = weak.lock()) {
            DebugLog::write("app will terminate");
            self->applicationWillTerminate();
        }
        // A media preparation still running mutes nothing now, and a mute whose snapshot had not
        // reached the delegate yet is undone: the output never stays muted after the program.
        media->shutDown();
    });
    // The log's own objects must outlive the handler: made before it is registered, they are
    // destroyed after it runs.
    DebugLog::fileURL();
    std::atexit(runTerminationOnce);

    mainLoop->post([delegate] { delegate->applicationDidFinishLaunching(); });
    const int status = QApplication::exec();

    runTerminationOnce();
    if (executor->runningCount() > 0) {
        // A request may still run up to its time limit; nothing it would do matters any more.
        DebugLog::write(
            text::format("app exit with %d background task(s) still running", executor->runningCount()));
        std::fflush(nullptr);
        ::_exit(status);
    }
    delegate.reset();
    return status;
}

} // namespace sorvane
