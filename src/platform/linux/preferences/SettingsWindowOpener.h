#pragma once

#include "platform/linux/preferences/SettingsWindow.h"

#include <QPointer>

namespace sorvane {

/// Opens the settings window, or brings the open one to the front. The window is deleted when
/// closed, so an idle program holds none of it.
class SettingsWindowOpener {
public:
    explicit SettingsWindowOpener(SettingsWindowServices services) : services_(std::move(services)) {}

    void open();

private:
    SettingsWindowServices services_;
    QPointer<SettingsWindow> window_;
};

} // namespace sorvane
