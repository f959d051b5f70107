#include "platform/linux/preferences/SettingsWindowOpener.h"

#include "app/DebugLog.h"
#include "core/util/Text.h"

#include <QElapsedTimer>
#include <QPixmapCache>
#include <QTimer>
#include <malloc.h>

namespace sorvane {

void SettingsWindowOpener::open() {
    QElapsedTimer timer;
    timer.start();
    if (!window_) {
        window_ = new SettingsWindow(services_);
        window_->setAttribute(Qt::WA_DeleteOnClose);
        // Closed, it leaves nothing behind: the style's cached pixmaps of its controls go,
        // and the freed heap goes back to the system.
        QObject::connect(window_, &QObject::destroyed, [] {
            QTimer::singleShot(0, [] {
                QPixmapCache::clear();
                ::malloc_trim(0);
            });
        });
    } else {
        window_->reload();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    DebugLog::write(text::format("settings window shown elapsed=%.1fms", timer.nsecsElapsed() / 1e6));
}

} // namespace sorvane
