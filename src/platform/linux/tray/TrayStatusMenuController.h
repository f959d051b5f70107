#pragma once

#include "app/platform/StatusMenuController.h"

#include <functional>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace sorvane {

/// What the "ログイン時に起動" entry asks of the start-at-login setting (AutostartEntry).
struct StartAtLoginActions {
    /// Whether the session starts Sorvane at login now (read anew each time the menu opens).
    std::function<bool()> isEnabled;
    /// Turn start at login on or off; failures are the callee's to log.
    std::function<void(bool enabled)> setEnabled;
};

/// The tray item and its menu: a QSystemTrayIcon (a StatusNotifierItem where the desktop has a
/// watcher, else an XEmbed tray icon) whose icon is Sorvane's, with a speech balloon on it while
/// the title is "💬" (conversation mode) and a dot while recording (red) or processing (amber).
/// The tooltip says the same in words ("🎙 Sorvane: 待機中") and names the key that starts and
/// stops a dictation, as the "録音開始/停止" entry does. Without a tray host the program runs
/// on and says so in the log; Qt shows the item as soon as a host appears.
class TrayStatusMenuController final : public StatusMenuController {
public:
    /// Menu choices run through `runAction` (the main loop's gate); "終了" calls `quit`. With
    /// `startAtLogin` given, the menu has a checkable "ログイン時に起動" entry before "終了": its mark
    /// is read from `isEnabled` when the menu is built and each time it opens, and choosing it
    /// inverts that state through `setEnabled` (not gated: it touches no recording state), then
    /// shows what `isEnabled` says, so a failed change leaves the mark as the file is.
    /// With `openSettings` given, a "設定…" entry before "終了" calls it (not gated: the window
    /// touches no recording state).
    TrayStatusMenuController(StatusMenuActions actions, std::function<void(std::function<void()>)> runAction,
                             std::function<void()> quit, StartAtLoginActions startAtLogin = {},
                             std::function<void()> openSettings = {});
    ~TrayStatusMenuController() override;
    TrayStatusMenuController(const TrayStatusMenuController&) = delete;
    TrayStatusMenuController& operator=(const TrayStatusMenuController&) = delete;

    void setStatusTitle(const std::string& title) override;
    /// The icon gets a red dot while recording and an amber one while processing; the tooltip
    /// says which, and names the key.
    void setActivity(StatusActivity activity) override;

    /// Whether a tray host (StatusNotifier watcher or XEmbed tray) was there at creation.
    static bool isTrayHostAvailable();

    // For tests.
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* item() const { return item_.get(); }
    /// The "ログイン時に起動" entry; null when no StartAtLoginActions were given.
    QAction* startAtLoginItem() const { return startAtLoginItem_; }
    /// The "プロファイル" submenu; null when no profile actions were given.
    QMenu* profilesMenu() const { return profilesMenu_; }
    /// The "履歴" submenu; null when the actions give no history.
    QMenu* historyMenu() const { return historyMenu_; }
    /// The "設定…" entry; null when no openSettings was given.
    QAction* settingsItem() const { return settingsItem_; }
    const std::string& title() const { return title_; }
    StatusActivity activity() const { return activity_; }
    /// The "録音開始/停止" entry.
    QAction* toggleItem() const { return toggleItem_; }

private:
    void toggleMediaControl();
    void toggleStartAtLogin();
    void refreshStartAtLogin();
    void refreshProfiles();
    void refreshHistory();
    /// The icon, the tooltip and the toggle entry's text, from the title, the activity and the key.
    void refreshLook();

    StatusMenuActions actions_;
    std::function<void(std::function<void()>)> runAction_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> item_;
    QAction* mediaControlItem_ = nullptr;
    QMenu* historyMenu_ = nullptr;
    StartAtLoginActions startAtLogin_;
    QAction* startAtLoginItem_ = nullptr;
    QMenu* profilesMenu_ = nullptr;
    QAction* settingsItem_ = nullptr;
    QAction* toggleItem_ = nullptr;
    std::string title_;
    StatusActivity activity_ = StatusActivity::idle;
};

} // namespace sorvane
