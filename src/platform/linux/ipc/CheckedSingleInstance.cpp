/*
 * Forwards calls to the wrapped socket instance, turning a failed lock or socket setup into
 * process exit with status 1.
 */
#include "platform/linux/ipc/CheckedSingleInstance.h"

#include "platform/linux/ipc/SingleInstanceError.h"

#include <cstdio>
#include <cstdlib>

namespace sorvane {

bool CheckedSingleInstance::acquire(std::function<void(const std::string& source)> onToggle) {
    try {
        // False (another instance holds the lock) goes back to the caller; the std::logic_error of
        // a call after success also passes through.
        return instance_.acquire(std::move(onToggle));
    } catch (const SingleInstanceError& error) {
        std::fprintf(stderr, "sorvane: cannot start: %s\n", error.what());
        std::exit(1);
    }
}

void CheckedSingleInstance::setHotkeyReportHandler(UnixSocketSingleInstance::HotkeyReportHandler handler) {
    instance_.setHotkeyReportHandler(std::move(handler));
}

// An empty function removes the handler; requests then get "error unsupported".
void CheckedSingleInstance::setOpenSettingsHandler(std::function<void()> handler) {
    instance_.setOpenSettingsHandler(std::move(handler));
}

} // namespace sorvane
