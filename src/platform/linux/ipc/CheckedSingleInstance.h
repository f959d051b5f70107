#pragma once

#include "app/platform/SingleInstance.h"
#include "platform/linux/ipc/UnixSocketSingleInstance.h"

#include <functional>
#include <string>

namespace sorvane {

/// The instance lock and toggle socket; a runtime folder that is unsafe or unusable ends the
/// launch with its reason on standard error, before anything else was set up (the delegate asks
/// first), since it is neither a duplicate instance nor something to run without.
class CheckedSingleInstance final : public SingleInstance {
public:
    bool acquire(std::function<void(const std::string& source)> onToggle) override;

    void setHotkeyReportHandler(UnixSocketSingleInstance::HotkeyReportHandler handler);
    void setOpenSettingsHandler(std::function<void()> handler);

private:
    UnixSocketSingleInstance instance_;
};

} // namespace sorvane
