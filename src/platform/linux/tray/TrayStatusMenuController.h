#pragma once

#include "app/platform/StatusMenuController.h"

#include <functional>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace sorvane {

/// The tray item and its menu: a QSystemTrayIcon (a StatusNotifierItem where the desktop has a
/// watcher, else an XEmbed tray icon) whose icon shows the title ("🎙", "💬") drawn on it; the
/// title is also the tooltip. Without a tray host the program runs on and says so in the log;
/// Qt shows the item as soon as a host appears.
class TrayStatusMenuController final : public StatusMenuController {
public:
    /// Menu choices run through `runAction` (the main loop's gate); "終了" calls `quit`.
    TrayStatusMenuController(StatusMenuActions actions, std::function<void(std::function<void()>)> runAction,
                             std::function<void()> quit);
    ~TrayStatusMenuController() override;
    TrayStatusMenuController(const TrayStatusMenuController&) = delete;
    TrayStatusMenuController& operator=(const TrayStatusMenuController&) = delete;

    void setStatusTitle(const std::string& title) override;

    /// Whether a tray host (StatusNotifier watcher or XEmbed tray) was there at creation.
    static bool isTrayHostAvailable();

    // For tests.
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* item() const { return item_.get(); }
    const std::string& title() const { return title_; }

private:
    void toggleMediaControl();

    StatusMenuActions actions_;
    std::function<void(std::function<void()>)> runAction_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> item_;
    QAction* mediaControlItem_ = nullptr;
    std::string title_;
};

} // namespace sorvane
