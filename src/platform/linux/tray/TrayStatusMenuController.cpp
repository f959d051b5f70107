/*
 * Builds the tray item and its menu once in the constructor, then keeps the icon, the tooltip and
 * the toggle entry in step with the title, the activity and the toggle key. Entries made by the
 * add helpers and the media toggle go through runAction_; profile choice, start at login, settings
 * and quit call their function directly. The submenus and the login mark show state that lives
 * elsewhere, so they are filled at construction and read again on aboutToShow. These are Qt
 * widgets, so calls belong on the GUI thread.
 */
#include "platform/linux/tray/TrayStatusMenuController.h"

#include "app/DebugLog.h"
#include "platform/linux/common/SessionType.h"
#include "platform/linux/tray/TrayIcon.h"

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>
#include <utility>

namespace sorvane {

namespace {

constexpr const char* initialTitle = "🎙";
constexpr const char* conversationTitle = "💬";

} // namespace

TrayStatusMenuController::TrayStatusMenuController(StatusMenuActions actions,
                                                   std::function<void(std::function<void()>)> runAction,
                                                   std::function<void()> quit,
                                                   StartAtLoginActions startAtLogin,
                                                   std::function<void()> openSettings)
    : actions_(std::move(actions)), runAction_(std::move(runAction)), menu_(std::make_unique<QMenu>()),
      item_(std::make_unique<QSystemTrayIcon>()), startAtLogin_(std::move(startAtLogin)) {
    // Takes a member pointer, so the callback is looked up and copied at the click; the copy can
    // be run later by runAction_ without reaching back into this object. It is called without a
    // check, so the actions added this way must be set.
    const auto add = [this](const char* title, std::function<void()> StatusMenuActions::*action) {
        QAction* entry = menu_->addAction(QString::fromUtf8(title));
        QObject::connect(entry, &QAction::triggered, entry,
                         [this, action] { runAction_([callback = actions_.*action] { callback(); }); });
        return entry;
    };

    // The menu is the parent and deletes the item; its place, below the toggle entry, comes from
    // the addAction call further down.
    mediaControlItem_ = new QAction(QString::fromUtf8("録音開始時にYouTubeを一時停止"), menu_.get());
    mediaControlItem_->setCheckable(true);
    // triggered comes from a user's choice and not from setChecked(), so correcting the mark in
    // code does not start another toggle. The inner function uses this object, which must still
    // exist when runAction_ runs it.
    QObject::connect(mediaControlItem_, &QAction::triggered, mediaControlItem_,
                     [this] { runAction_([this] { toggleMediaControl(); }); });

    // title_ and toggleItem_ have to be set before the first refreshLook(), which builds the
    // tooltip from one and writes through the other.
    title_ = initialTitle;
    toggleItem_ = add("録音開始/停止", &StatusMenuActions::toggleAction);
    refreshLook();
    // The key may have been changed in the settings window meanwhile.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, toggleItem_, [this] { refreshLook(); });
    mediaControlItem_->setChecked(actions_.getMediaControlEnabled());
    menu_->addAction(mediaControlItem_);
    // Both functions are required, because refreshProfiles() and the entries it makes call them
    // unchecked.
    if (actions_.listProfiles && actions_.chooseProfile) {
        // Read anew each time it opens: profiles.json may have been edited meanwhile.
        profilesMenu_ = menu_->addMenu(QString::fromUtf8("プロファイル"));
        QObject::connect(profilesMenu_, &QMenu::aboutToShow, profilesMenu_, [this] { refreshProfiles(); });
        refreshProfiles();
    }
    // Reading the history is enough for the submenu; a missing paste, copy or resend action just
    // disables its entry.
    if (actions_.recentHistory) {
        historyMenu_ = menu_->addMenu(QString::fromUtf8("履歴"));
        // Read anew each time it opens: dictations finish while the menu is closed.
        QObject::connect(historyMenu_, &QMenu::aboutToShow, historyMenu_, [this] { refreshHistory(); });
        refreshHistory();
    }
    menu_->addSeparator();
    add("セットアップガイドを開く", &StatusMenuActions::openSetupGuide);
    add("無料のGroq APIキーを取得", &StatusMenuActions::openGroqAPIKeyPage);
    add("Groq APIキーを設定…", &StatusMenuActions::setGroqAPIKey);
    add("Groq APIキー設定状況", &StatusMenuActions::showGroqAPIKeyStatus);
    add("診断を表示", &StatusMenuActions::showDiagnostics);
    menu_->addSeparator();
    add("キー入力の許可について", &StatusMenuActions::openAccessibilitySettings);
    menu_->addSeparator();
    // Toggling reads through one function and writes through the other, so the entry needs both.
    if (startAtLogin_.isEnabled && startAtLogin_.setEnabled) {
        startAtLoginItem_ = menu_->addAction(QString::fromUtf8("ログイン時に起動"));
        startAtLoginItem_->setCheckable(true);
        QObject::connect(startAtLoginItem_, &QAction::triggered, startAtLoginItem_,
                         [this] { toggleStartAtLogin(); });
        // The entry may be added or removed outside (the desktop's session settings, a file
        // manager), so the mark is read again whenever the menu opens.
        QObject::connect(menu_.get(), &QMenu::aboutToShow, startAtLoginItem_,
                         [this] { refreshStartAtLogin(); });
        refreshStartAtLogin();
        menu_->addSeparator();
    }
    if (openSettings) {
        settingsItem_ = menu_->addAction(QString::fromUtf8("設定…"));
        QObject::connect(settingsItem_, &QAction::triggered, settingsItem_,
                         [openSettings = std::move(openSettings)] { openSettings(); });
        menu_->addSeparator();
    }
    QAction* quitEntry = menu_->addAction(QString::fromUtf8("終了"));
    quitEntry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quitEntry, &QAction::triggered, quitEntry, [quit = std::move(quit)] { quit(); });

    // setContextMenu() takes no ownership. item_ is declared after menu_ and so destroyed before
    // it, which keeps the menu alive as long as the item refers to it.
    item_->setContextMenu(menu_.get());
    // A left click opens the same menu, as on a menu bar.
    QObject::connect(item_.get(), &QSystemTrayIcon::activated, item_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Other reasons are ignored; a context click already opens the menu
                         // through setContextMenu().
                         if (reason == QSystemTrayIcon::Trigger) {
                             menu_->popup(QCursor::pos());
                         }
                     });
    item_->show();
    if (!isTrayHostAvailable()) {
        DebugLog::write("status item: no tray host (no StatusNotifier watcher and no system tray); the menu "
                        "is not shown, hotkeys and 'sorvane toggle' keep working");
    }
}

TrayStatusMenuController::~TrayStatusMenuController() {
    // Takes the icon out of the tray while the menu behind it still exists.
    item_->hide();
}

bool TrayStatusMenuController::isTrayHostAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayStatusMenuController::setStatusTitle(const std::string& title) {
    title_ = title;
    refreshLook();
}

void TrayStatusMenuController::setActivity(StatusActivity activity) {
    activity_ = activity;
    refreshLook();
}

// Rebuilds all three parts from the stored state, so a caller sets its field first and then calls
// this. With title "🎙", recording and key "F9", the tooltip is "🎙 Sorvane: 録音中" plus the line
// "録音開始/停止: F9", and the entry reads "録音開始/停止（F9）".
void TrayStatusMenuController::refreshLook() {
    // A missing function counts as an empty key: no second tooltip line, and the entry without
    // brackets.
    const std::string key = actions_.toggleKeyText ? actions_.toggleKeyText() : std::string();
    std::string state;
    switch (activity_) {
    case StatusActivity::idle:
        state = "待機中";
        break;
    case StatusActivity::recording:
        state = "録音中";
        break;
    case StatusActivity::processing:
        state = "処理中";
        break;
    }
    std::string tooltip = title_ + " Sorvane: " + state;
    if (title_ == conversationTitle) {
        tooltip += "（会話モード）";
    }
    if (!key.empty()) {
        tooltip += "\n録音開始/停止: " + key;
        if (isWaylandSession()) {
            // X11 keys reach X11 windows only; the desktop's own shortcut serves native ones.
            tooltip += "（Waylandのウィンドウでは sorvane toggle のショートカット）";
        }
    }
    item_->setIcon(makeTrayIcon(title_, activity_));
    item_->setToolTip(QString::fromStdString(tooltip));
    // The joined string is a temporary that lives until the end of this statement; fromUtf8() has
    // copied it by then.
    toggleItem_->setText(
        QString::fromUtf8(key.empty() ? "録音開始/停止" : ("録音開始/停止（" + key + "）").c_str()));
}

void TrayStatusMenuController::refreshHistory() {
    historyMenu_->clear();
    const std::vector<HistoryMenuEntry> entries = actions_.recentHistory();
    if (entries.empty()) {
        // A disabled line tells the user that the history is empty, where a bare submenu would say
        // nothing.
        historyMenu_->addAction(QString::fromUtf8("（まだありません）"))->setEnabled(false);
        return;
    }
    // The id is captured by value, so a click acts on the dictation that was listed even if the
    // history has moved on. An unset action leaves the entry disabled, which keeps the empty
    // function from being called.
    const auto add = [this](QMenu* submenu, const char* title, bool enabled,
                            std::function<void(std::uint64_t)> StatusMenuActions::*action, std::uint64_t id) {
        QAction* entry = submenu->addAction(QString::fromUtf8(title));
        entry->setEnabled(enabled && static_cast<bool>(actions_.*action));
        QObject::connect(entry, &QAction::triggered, entry, [this, action, id] {
            runAction_([callback = actions_.*action, id] { callback(id); });
        });
    };
    for (const HistoryMenuEntry& entry : entries) {
        QMenu* submenu = historyMenu_->addMenu(QString::fromStdString(entry.title));
        add(submenu, "貼り付け", entry.hasText, &StatusMenuActions::pasteHistoryEntry, entry.id);
        add(submenu, "コピー", entry.hasText, &StatusMenuActions::copyHistoryEntry, entry.id);
        // Resending is for dictations that gave no text. With audio, paste and copy are grey and
        // resend is active; without audio all three are grey.
        if (!entry.hasText) {
            add(submenu, "再送信", entry.hasAudio, &StatusMenuActions::resendHistoryEntry, entry.id);
        }
    }
}

void TrayStatusMenuController::refreshStartAtLogin() {
    startAtLoginItem_->setChecked(startAtLogin_.isEnabled());
}

void TrayStatusMenuController::refreshProfiles() {
    profilesMenu_->clear();
    // The groups are children of the submenu and clear() removes actions only, so without this
    // each opening would leave one more group behind.
    qDeleteAll(profilesMenu_->findChildren<QActionGroup*>(QString(), Qt::FindDirectChildrenOnly));
    const ProfileMenu menu = actions_.listProfiles();
    auto* group = new QActionGroup(profilesMenu_);
    // Exclusive marks act as radio buttons: a click moves the mark without a refresh.
    group->setExclusive(true);
    for (const ProfileMenuEntry& entry : menu.entries) {
        QAction* item = profilesMenu_->addAction(QString::fromStdString(entry.title));
        item->setCheckable(true);
        item->setChecked(entry.chosen);
        group->addAction(item);
        // Choosing touches no recording state, so it is not gated.
        QObject::connect(item, &QAction::triggered, item,
                         [this, id = entry.choiceID] { actions_.chooseProfile(id); });
    }
    if (menu.notice) {
        profilesMenu_->addSeparator();
        profilesMenu_->addAction(QString::fromStdString(*menu.notice))->setEnabled(false);
    }
}

void TrayStatusMenuController::toggleStartAtLogin() {
    // Like the media entry: the state on disk is inverted, not the shown mark.
    startAtLogin_.setEnabled(!startAtLogin_.isEnabled());
    refreshStartAtLogin();
}

void TrayStatusMenuController::toggleMediaControl() {
    // The stored value is inverted, not the shown mark: the setting may have changed elsewhere.
    const bool enabled = !actions_.getMediaControlEnabled();
    actions_.setMediaControlEnabled(enabled);
    // The click has already flipped the mark, perhaps wrongly. If the mark was on but the stored
    // value had become false, the click shows off while enabled is true, and this turns the mark
    // on again.
    mediaControlItem_->setChecked(enabled);
}

} // namespace sorvane
