/*
 * Runs a real tray menu and the icon renderer on Qt's offscreen platform, then checks what the
 * user would see and which callbacks a choice reaches. In the tests built on makeController, the
 * controller is wired to lambdas that read and write one Recorded: a test changes a field there,
 * opens or triggers something, and compares the menu with the recorded calls. The lambdas keep a
 * reference to that Recorded, so it has to be declared before the controller and outlive it. State
 * that changes outside shows up only when a menu opens, hence the popup and hide pairs before many
 * checks. The icon tests sample single pixels and compare whole images.
 */
#include "platform/linux/tray/TrayStatusMenuController.h"

#include "app/DebugLog.h"
#include "platform/linux/desktop/AutostartEntry.h"
#include "platform/linux/tray/TrayIcon.h"
#include "support/ChildProcess.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {
namespace {

QApplication& application() {
    // QApplication keeps a reference to argc and uses argv for its whole lifetime, so all three
    // are static rather than locals of the first call.
    static int argc = 1;
    static char name[] = "sorvane-tray-tests";
    static char* argv[] = {name, nullptr};
    // The lambda runs on the first call only, since Qt allows one application object per process;
    // later calls return the same one. The platform variable has to be set before the constructor,
    // which is where Qt picks its platform plugin. The object is never deleted.
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        DebugLog::setFileOutputEnabled(false); // "no tray host" would go to the user's log
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Plays two parts: the outside state the menu reads (setting, file, profiles) and the log of what
// the menu did. A test may change the state between two openings to imitate a change made
// elsewhere.
struct Recorded {
    // In the order the callbacks ran; a setter adds its new value, as in "media=true", so a test
    // can tell which way a choice went.
    std::vector<std::string> calls;
    bool mediaSetting = false;
    // Counts the actions that came through the gate, the callable that gets an action and runs it.
    // Choices that skip the gate leave it unchanged.
    int gatedRuns = 0;
    int quits = 0;
    /// Stands in for the autostart file: whether it is there, and whether writing it fails.
    bool startsAtLogin = false;
    // When set, setEnabled still logs the call but leaves startsAtLogin alone, so the request and
    // the resulting state can be told apart.
    bool startAtLoginFails = false;
    /// What the profile submenu shows when it opens; nullopt: the menu has no profile actions.
    std::optional<ProfileMenu> profiles;
};

// Builds a controller on top of recorded. Whether there is a profile submenu or a start-at-login
// entry is settled here by which callbacks are filled in, so recorded.profiles must have a value
// before this call if the test wants the submenu; its contents may be replaced later.
std::unique_ptr<TrayStatusMenuController> makeController(Recorded& recorded, bool withStartAtLogin = true) {
    application();
    StatusMenuActions actions;
    // Makes one logging callback per name. The name is kept as a pointer, which is fine for the
    // string literals passed below because they last as long as the program.
    const auto record = [&recorded](const char* name) {
        return [&recorded, name] { recorded.calls.push_back(name); };
    };
    actions.toggleAction = record("toggle");
    actions.openAccessibilitySettings = record("accessibility");
    actions.openGroqAPIKeyPage = record("keyPage");
    actions.openSetupGuide = record("setupGuide");
    actions.setGroqAPIKey = record("setKey");
    actions.showGroqAPIKeyStatus = record("keyStatus");
    actions.showDiagnostics = record("diagnostics");
    actions.getMediaControlEnabled = [&recorded] { return recorded.mediaSetting; };
    actions.setMediaControlEnabled = [&recorded](bool enabled) {
        recorded.mediaSetting = enabled;
        recorded.calls.push_back(enabled ? "media=true" : "media=false");
    };
    if (recorded.profiles) {
        // Dereferences the optional at each call, so a test may assign a new ProfileMenu later but
        // must not reset it to nullopt.
        actions.listProfiles = [&recorded] { return *recorded.profiles; };
        actions.chooseProfile = [&recorded](const std::string& id) {
            recorded.calls.push_back("profile=" + id);
        };
    }
    // Stays without callbacks when withStartAtLogin is false, and the controller then offers no
    // such entry.
    StartAtLoginActions startAtLogin;
    if (withStartAtLogin) {
        startAtLogin.isEnabled = [&recorded] { return recorded.startsAtLogin; };
        startAtLogin.setEnabled = [&recorded](bool enabled) {
            recorded.calls.push_back(enabled ? "login=true" : "login=false");
            if (!recorded.startAtLoginFails) {
                recorded.startsAtLogin = enabled;
            }
        };
    }
    // The gate passed here counts and then runs the action at once, so a test can look at
    // recorded.calls right after trigger() without running an event loop.
    return std::make_unique<TrayStatusMenuController>(
        std::move(actions),
        [&recorded](std::function<void()> action) {
            ++recorded.gatedRuns;
            action();
        },
        [&recorded] { ++recorded.quits; }, std::move(startAtLogin));
}

// Reads the top level only: a submenu counts as one title, and a separator becomes "—" so that its
// position can be compared too.
std::vector<std::string> menuTitles(const TrayStatusMenuController& controller) {
    std::vector<std::string> titles;
    for (QAction* action : controller.menu()->actions()) {
        titles.push_back(action->isSeparator() ? "—" : action->text().toStdString());
    }
    return titles;
}

/// Opens and closes the menu as a click on the tray item would, so aboutToShow runs.
void openMenu(const TrayStatusMenuController& controller) {
    // popup() returns at once, unlike exec(), and emits aboutToShow on the way. Hiding the menu
    // again lets the next call count as a new opening.
    controller.menu()->popup(QPoint(0, 0));
    controller.menu()->hide();
}

// Matches the whole text, so an entry with the key in brackets after its title is not found by the
// bare title. Gives nullptr when nothing matches, and the first match if titles repeat.
QAction* entry(const TrayStatusMenuController& controller, const QString& title) {
    for (QAction* action : controller.menu()->actions()) {
        if (action->text() == title) {
            return action;
        }
    }
    return nullptr;
}

TEST(TrayStatusMenuControllerTest, MenuHasTheNineEntriesAndSeparatorsInOrder) {
    Recorded recorded;
    const auto controller = makeController(recorded);
    // Fourteen rows: ten titles and four separators. That is one title and one separator more than
    // the plain menu, because makeController supplies the start-at-login callbacks by default.
    // With no key text and no history callback set, the first title stands bare and there is no
    // history submenu.
    const std::vector<std::string> expected{"録音開始/停止",
                                            "録音開始時にYouTubeを一時停止",
                                            "—",
                                            "セットアップガイドを開く",
                                            "無料のGroq APIキーを取得",
                                            "Groq APIキーを設定…",
                                            "Groq APIキー設定状況",
                                            "診断を表示",
                                            "—",
                                            "キー入力の許可について",
                                            "—",
                                            "ログイン時に起動",
                                            "—",
                                            "終了"};
    EXPECT_EQ(menuTitles(*controller), expected);
    EXPECT_EQ(entry(*controller, "終了")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(controller->item()->contextMenu(), controller->menu());
    EXPECT_EQ(controller->title(), "🎙");
    // One line only, since no toggleKeyText was given; with it, a second line names the key.
    EXPECT_EQ(controller->item()->toolTip().toStdString(), "🎙 Sorvane: 待機中");
    EXPECT_FALSE(controller->item()->icon().isNull());
}

TEST(TrayStatusMenuControllerTest, WithoutStartAtLoginActionsTheMenuIsThePlainNine) {
    Recorded recorded;
    const auto controller = makeController(recorded, false);
    EXPECT_EQ(controller->startAtLoginItem(), nullptr);
    // Twelve rows, nine titles and three separators: the separator that belongs to the
    // start-at-login entry must go with it, or two would stand side by side before the last title.
    const std::vector<std::string> expected{"録音開始/停止",
                                            "録音開始時にYouTubeを一時停止",
                                            "—",
                                            "セットアップガイドを開く",
                                            "無料のGroq APIキーを取得",
                                            "Groq APIキーを設定…",
                                            "Groq APIキー設定状況",
                                            "診断を表示",
                                            "—",
                                            "キー入力の許可について",
                                            "—",
                                            "終了"};
    EXPECT_EQ(menuTitles(*controller), expected);
}

TEST(TrayStatusMenuControllerTest, StartAtLoginEntryFollowsTheFileWhenTheMenuOpens) {
    Recorded recorded;
    const auto controller = makeController(recorded);
    QAction* login = controller->startAtLoginItem();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login, entry(*controller, "ログイン時に起動"));
    EXPECT_TRUE(login->isCheckable());
    EXPECT_FALSE(login->isChecked());

    // The file appears and disappears outside (session settings, a file manager).
    recorded.startsAtLogin = true;
    openMenu(*controller);
    EXPECT_TRUE(login->isChecked());
    recorded.startsAtLogin = false;
    openMenu(*controller);
    EXPECT_FALSE(login->isChecked());
    // Refreshing the mark must not count as a choice. If setting the mark from code reached
    // setEnabled, merely opening the menu would write the file.
    EXPECT_TRUE(recorded.calls.empty());
}

TEST(TrayStatusMenuControllerTest, StartAtLoginEntryStartsCheckedWhenTheFileIsThere) {
    Recorded recorded;
    recorded.startsAtLogin = true;
    const auto controller = makeController(recorded);
    // No openMenu here: the state is already read while the controller is built.
    EXPECT_TRUE(controller->startAtLoginItem()->isChecked());
}

TEST(TrayStatusMenuControllerTest, ChoosingStartAtLoginInvertsTheFileAndTheMarkFollowsIt) {
    Recorded recorded;
    const auto controller = makeController(recorded);
    QAction* login = controller->startAtLoginItem();
    // trigger() flips the mark of a checkable action by itself before the callback runs, so the
    // controller has to set the mark again from the file's state afterwards. In these first two
    // steps both happen to agree; the cases below pull them apart.
    login->trigger();
    EXPECT_TRUE(recorded.startsAtLogin);
    EXPECT_TRUE(login->isChecked());
    login->trigger();
    EXPECT_FALSE(recorded.startsAtLogin);
    EXPECT_FALSE(login->isChecked());

    // Removed outside after the menu opened: the choice goes by the file, not by the mark.
    recorded.startsAtLogin = true;
    openMenu(*controller);
    recorded.startsAtLogin = false;
    // The mark is on and the file is gone. Going by the mark would ask for false; going by the
    // file asks for true, which is what the third recorded call shows.
    login->trigger();
    EXPECT_TRUE(recorded.startsAtLogin);
    EXPECT_TRUE(login->isChecked());

    // A failed write leaves the mark as the file is.
    recorded.startAtLoginFails = true;
    // The file is there, so the request is "login=false", but the write fails and startsAtLogin
    // stays true. Qt has already cleared the mark by then, and the check below holds only if the
    // controller puts it back.
    login->trigger();
    EXPECT_TRUE(recorded.startsAtLogin);
    EXPECT_TRUE(login->isChecked());
    // Four triggers, four calls; the openMenu in between adds none.
    EXPECT_EQ(recorded.calls,
              (std::vector<std::string>{"login=true", "login=false", "login=true", "login=false"}));
    EXPECT_EQ(recorded.gatedRuns, 0) << "start at login touches no recording state";
}

// The entry as the application wires it, on a real autostart file that also changes outside.
TEST(TrayStatusMenuControllerTest, StartAtLoginEntryDrivesTheAutostartFile) {
    // Needed by hand here, as makeController is not used and widgets cannot be created before the
    // application object.
    application();
    const sorvane::testing::TemporaryFolder folder;
    // The test does not create the "autostart" folder itself, so the first switch-on has to make
    // it along with the file.
    const std::filesystem::path file = folder.path() / "autostart" / "sorvane.desktop";
    // Shared because two separate callbacks use the entry; their copies of the pointer keep it
    // alive for as long as the controller holds them.
    const auto autostart = std::make_shared<AutostartEntry>(file, "/usr/bin/sorvane");
    StatusMenuActions actions;
    actions.getMediaControlEnabled = [] { return false; };
    TrayStatusMenuController controller(
        std::move(actions), [](std::function<void()> action) { action(); }, [] {},
        StartAtLoginActions{[autostart] { return autostart->isEnabled(); },
                            [autostart](bool enabled) { autostart->setEnabled(enabled); }});
    QAction* login = controller.startAtLoginItem();
    EXPECT_FALSE(login->isChecked());

    login->trigger();
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(login->isChecked());
    // The newlines on both sides pin the whole line: extra arguments after the path, or a longer
    // key that merely ends in "Exec", would not match.
    EXPECT_NE(sorvane::testing::readFile(file).find("\nExec=/usr/bin/sorvane\n"), std::string::npos);

    std::filesystem::remove(file);
    openMenu(controller);
    EXPECT_FALSE(login->isChecked()) << "removed outside: the mark follows the file";

    // Written without going through the AutostartEntry object, so the mark can only turn on if the
    // file itself is looked at again. The folder is still there, as only the file was removed
    // above.
    sorvane::testing::writeFile(file, std::string(AutostartEntry::applicationDesktopEntry()));
    openMenu(controller);
    EXPECT_TRUE(login->isChecked()) << "added outside";

    login->trigger();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(login->isChecked());
}

TEST(TrayStatusMenuControllerTest, EachEntryCallsItsActionThroughTheGate) {
    Recorded recorded;
    const auto controller = makeController(recorded);
    // The media entry is left out because it calls a setter with a value and has its own tests
    // below.
    const std::vector<std::pair<QString, std::string>> table{
        {"録音開始/停止", "toggle"},
        {"セットアップガイドを開く", "setupGuide"},
        {"無料のGroq APIキーを取得", "keyPage"},
        {"Groq APIキーを設定…", "setKey"},
        {"Groq APIキー設定状況", "keyStatus"},
        {"診断を表示", "diagnostics"},
        {"キー入力の許可について", "accessibility"},
    };
    for (const auto& [title, call] : table) {
        // Cleared each round so that the comparison also catches an entry that calls a second
        // action. gatedRuns is not cleared and must add up to one run per row, seven in all.
        recorded.calls.clear();
        entry(*controller, title)->trigger();
        EXPECT_EQ(recorded.calls, std::vector<std::string>{call}) << title.toStdString();
    }
    EXPECT_EQ(recorded.gatedRuns, static_cast<int>(table.size()));
    // Quitting has its own callback, counted apart from the recorded calls, and is triggered after
    // the gate count has been compared.
    entry(*controller, "終了")->trigger();
    EXPECT_EQ(recorded.quits, 1);
}

TEST(TrayStatusMenuControllerTest, MediaEntryInvertsTheStoredSettingAndFollowsItWithItsMark) {
    Recorded recorded;
    const auto controller = makeController(recorded);
    QAction* media = entry(*controller, "録音開始時にYouTubeを一時停止");
    ASSERT_NE(media, nullptr);
    EXPECT_TRUE(media->isCheckable());
    EXPECT_FALSE(media->isChecked());

    media->trigger();
    EXPECT_TRUE(recorded.mediaSetting);
    EXPECT_TRUE(media->isChecked());
    media->trigger();
    EXPECT_FALSE(recorded.mediaSetting);
    EXPECT_FALSE(media->isChecked());

    // Changed elsewhere: the next choice inverts the stored value, not the shown mark.
    recorded.mediaSetting = true;
    // Stored true, mark off. Qt flips the mark on, the controller asks for the opposite of the
    // stored value, false, and then sets the mark from the setting, so it ends up off again.
    media->trigger();
    EXPECT_FALSE(recorded.mediaSetting);
    EXPECT_FALSE(media->isChecked());
    // The last item decides between the two readings: inverting the mark instead of the stored
    // value would have given "media=true" there.
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"media=true", "media=false", "media=false"}));
}

TEST(TrayStatusMenuControllerTest, MediaEntryStartsCheckedWhenTheSettingIsOn) {
    Recorded recorded;
    recorded.mediaSetting = true;
    const auto controller = makeController(recorded);
    EXPECT_TRUE(entry(*controller, "録音開始時にYouTubeを一時停止")->isChecked());
}

/// Colour facts of one pixel, on the icon's 24-unit grid scaled to `size`.
QColor pixelAt(const QImage& image, double x, double y) {
    // Takes the image to be square and rounds down to a whole pixel: x = 19.5 at size 22 gives
    // 19.5 * 22 / 24 = 17.875, so column 17.
    const double scale = image.width() / 24.0;
    return image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
}

// The three colour checks leave room for small shading differences, but alpha above 240 asks for a
// practically opaque pixel, so a half-covered edge of the drawing fails them.
bool isWhite(const QColor& c) {
    return c.alpha() > 240 && c.red() > 230 && c.green() > 230 && c.blue() > 230;
}
bool isTeal(const QColor& c) {
    // Green must exceed blue here, while isBlue wants blue more than 60 above green, so no pixel
    // can pass as both.
    return c.alpha() > 240 && c.red() < 60 && c.green() > 110 && c.blue() > 90 && c.green() > c.blue();
}
bool isBlue(const QColor& c) {
    return c.alpha() > 240 && c.red() < 80 && c.blue() > 200 && c.blue() > c.green() + 60;
}

TEST(TrayIconTest, IsTheApplicationIconAtEveryTraySize) {
    application();
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        const QImage image = renderTrayIcon("🎙", size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << size << ": the corners outside the disc are clear";
        EXPECT_TRUE(isWhite(pixelAt(image, 12, 7))) << size << ": the microphone's head";
        EXPECT_TRUE(isTeal(pixelAt(image, 4, 12)))
            << size << ": the disc left of it " << pixelAt(image, 4, 12).name().toStdString();
        EXPECT_TRUE(isTeal(pixelAt(image, 19.5, 17))) << size << ": the disc at the lower right";
    }
    const QIcon icon = makeTrayIcon("🎙");
    // As many sizes as the loop above goes through; a size added to the icon has to be added there
    // as well.
    EXPECT_EQ(icon.availableSizes().size(), 6);
    // Asking for one of the stored sizes must give exactly that drawing, pixel for pixel, not a
    // neighbouring size scaled.
    EXPECT_EQ(icon.pixmap(QSize(22, 22)).toImage(), renderTrayIcon("🎙", 22).toImage());
}

TEST(TrayIconTest, ConversationModeAddsABlueBalloonOverTheLowerRight) {
    application();
    for (const int size : {16, 24, 64}) {
        const QImage base = renderTrayIcon("🎙", size).toImage();
        const QImage conversation = renderTrayIcon("💬", size).toImage();
        EXPECT_TRUE(isBlue(pixelAt(conversation, 19.5, 15))) << size << ": the balloon";
        EXPECT_TRUE(isTeal(pixelAt(conversation, 4, 12))) << size << ": the disc still shows";
        EXPECT_TRUE(isWhite(pixelAt(conversation, 12, 5))) << size << ": and the microphone's head";
        int differing = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // Counts a pixel as soon as its ARGB value differs at all. The limit below is a
                // sixth of the area in whole numbers: 42 of 256 pixels at size 16, 96 of 576 at
                // size 24.
                differing += base.pixel(x, y) != conversation.pixel(x, y) ? 1 : 0;
            }
        }
        EXPECT_GT(differing, size * size / 6) << size << ": the two looks differ at a glance";
    }
}

TEST(TrayStatusMenuControllerTest, TitleChangesIconAndTooltip) {
    Recorded recorded;
    const auto controller = makeController(recorded);
    // The key identifies an icon's contents, so a different value after setStatusTitle shows that
    // a new icon was set on the item, without comparing images.
    const qint64 before = controller->item()->icon().cacheKey();
    controller->setStatusTitle("💬");
    EXPECT_EQ(controller->title(), "💬");
    EXPECT_EQ(controller->item()->toolTip().toStdString(), "💬 Sorvane: 待機中（会話モード）");
    EXPECT_NE(controller->item()->icon().cacheKey(), before);
}

// What the program is doing shows on the item, in the icon and in words, with the key that starts
// and stops a dictation, as the settings have it when the menu opens.
TEST(TrayStatusMenuControllerTest, TheActivityAndTheKeyShowInTheIconTheTooltipAndTheEntry) {
    application();
    std::string key = "Ctrl+Shift+Space";
    StatusMenuActions actions;
    actions.toggleAction = [] {};
    actions.getMediaControlEnabled = [] { return false; };
    // Reads the local string by reference at each call, so changing key later acts like a changed
    // setting. The string is declared before the controller and so outlives it.
    actions.toggleKeyText = [&key] { return key; };
    TrayStatusMenuController controller(
        std::move(actions), [](std::function<void()> action) { action(); }, [] {});
    // The key is already in the title after construction, before any opening.
    EXPECT_EQ(controller.toggleItem()->text().toStdString(), "録音開始/停止（Ctrl+Shift+Space）");
    struct Case {
        StatusActivity activity;
        const char* tooltip;
    };
    // Idle comes last on purpose: the tooltip check at the end of the test expects the controller
    // to be back in that state.
    const Case cases[] = {
        {StatusActivity::recording, "🎙 Sorvane: 録音中\n録音開始/停止: Ctrl+Shift+Space"},
        {StatusActivity::processing, "🎙 Sorvane: 処理中\n録音開始/停止: Ctrl+Shift+Space"},
        {StatusActivity::idle, "🎙 Sorvane: 待機中\n録音開始/停止: Ctrl+Shift+Space"},
    };
    for (const Case& c : cases) {
        controller.setActivity(c.activity);
        EXPECT_EQ(controller.item()->toolTip().toStdString(), c.tooltip);
        EXPECT_EQ(controller.item()->icon().pixmap(QSize(24, 24)).toImage(),
                  renderTrayIcon("🎙", 24, c.activity).toImage());
    }
    const QImage recording = renderTrayIcon("🎙", 24, StatusActivity::recording).toImage();
    const QImage processing = renderTrayIcon("🎙", 24, StatusActivity::processing).toImage();
    const QImage idle = renderTrayIcon("🎙", 24).toImage();
    // At size 24 one grid unit is one pixel, so this is a spot at the upper right where the
    // activity shows. Green below 90 for red and above 130 for amber keeps the two from being
    // mistaken for each other, and the idle icon must match neither there.
    const QColor red = recording.pixelColor(18, 5);
    const QColor amber = processing.pixelColor(18, 5);
    EXPECT_TRUE(red.red() > 200 && red.green() < 90 && red.blue() < 90) << red.name().toStdString();
    EXPECT_TRUE(amber.red() > 200 && amber.green() > 130 && amber.blue() < 90) << amber.name().toStdString();
    EXPECT_NE(idle.pixelColor(18, 5), red);
    EXPECT_NE(idle.pixelColor(18, 5), amber);

    key = "Ctrl+Alt+K"; // changed in the settings window
    // setActivity is not called again, so opening the menu alone has to bring both the entry and
    // the tooltip up to date.
    openMenu(controller);
    EXPECT_EQ(controller.toggleItem()->text().toStdString(), "録音開始/停止（Ctrl+Alt+K）");
    EXPECT_EQ(controller.item()->toolTip().toStdString(),
              "🎙 Sorvane: 待機中\n録音開始/停止: Ctrl+Alt+K");
}

// "履歴": the newest entries, read each time it opens, each with its own choices; "再送信" only for
// an entry without text whose audio was kept.
TEST(TrayStatusMenu, TheHistorySubmenuOffersWhatEachEntryAllows) {
    application();
    std::vector<std::string> calls;
    std::vector<HistoryMenuEntry> entries;
    int gatedRuns = 0;
    StatusMenuActions actions;
    actions.getMediaControlEnabled = [] { return false; };
    actions.recentHistory = [&entries] { return entries; };
    actions.pasteHistoryEntry = [&calls](std::uint64_t id) {
        calls.push_back("paste " + std::to_string(id));
    };
    actions.copyHistoryEntry = [&calls](std::uint64_t id) { calls.push_back("copy " + std::to_string(id)); };
    actions.resendHistoryEntry = [&calls](std::uint64_t id) {
        calls.push_back("resend " + std::to_string(id));
    };
    TrayStatusMenuController controller(
        std::move(actions),
        [&gatedRuns](std::function<void()> action) {
            ++gatedRuns;
            action();
        },
        [] {});
    QMenu* history = controller.historyMenu();
    ASSERT_NE(history, nullptr);
    // With no entries there is a single disabled line saying so, present from construction on,
    // without the submenu having been opened.
    ASSERT_EQ(history->actions().size(), 1);
    EXPECT_EQ(history->actions()[0]->text().toStdString(), "（まだありません）");
    EXPECT_FALSE(history->actions()[0]->isEnabled());

    // The first flag switches "貼り付け" and "コピー" on, the second "再送信". Entry 3 (true, false) has
    // text and gets no "再送信" at all; entry 2 (false, true) can only be resent; entry 1 (false,
    // false) shows all three choices, each switched off.
    entries = {{3, "10:02  今日はいい天気ですね", true, false},
               {2, "10:01  通信できませんでした", false, true},
               {1, "10:00  APIキーが設定されていません", false, false}};
    // The submenu is opened directly, as its own opening is what makes it read recentHistory
    // again.
    history->popup(QPoint(0, 0));
    history->hide();
    ASSERT_EQ(history->actions().size(), 3);
    // Looks the entry up by its position on each call instead of keeping pointers, since reopening
    // replaces the submenu's contents.
    const auto choices = [&](int index) {
        std::vector<std::string> titles;
        for (QAction* action : history->actions()[index]->menu()->actions()) {
            titles.push_back(action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
        }
        return titles;
    };
    EXPECT_EQ(history->actions()[0]->text().toStdString(), "10:02  今日はいい天気ですね");
    EXPECT_EQ(choices(0), (std::vector<std::string>{"貼り付け", "コピー"}));
    EXPECT_EQ(choices(1), (std::vector<std::string>{"貼り付け (off)", "コピー (off)", "再送信"}));
    EXPECT_EQ(choices(2), (std::vector<std::string>{"貼り付け (off)", "コピー (off)", "再送信 (off)"}));

    history->actions()[0]->menu()->actions()[0]->trigger();
    history->actions()[0]->menu()->actions()[1]->trigger();
    history->actions()[1]->menu()->actions()[2]->trigger();
    // The ids come from the entries and not from their positions: the second row hands back 2, the
    // first row 3.
    EXPECT_EQ(calls, (std::vector<std::string>{"paste 3", "copy 3", "resend 2"}));
    EXPECT_EQ(gatedRuns, 3) << "through the main loop's gate, as every menu choice";
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// Pairs each row with whether it shows as chosen. A disabled row counts as not chosen even if it
// carries a mark, so the flag alone does not tell a disabled row from an unchecked one.
std::vector<std::pair<std::string, bool>> profileEntries(const QMenu& menu) {
    std::vector<std::pair<std::string, bool>> entries;
    for (QAction* action : menu.actions()) {
        entries.emplace_back(action->isSeparator() ? "—" : action->text().toStdString(),
                             action->isEnabled() && action->isChecked());
    }
    return entries;
}

TEST(TrayStatusMenuControllerTest, ProfileSubmenuListsTheProfilesAsTheyAreWhenItOpens) {
    Recorded recorded;
    // Each profile is given as id, shown name and whether it is the current one; the optional text
    // after the list is a problem to report.
    recorded.profiles = ProfileMenu{{{"", "日本語 default", true}, {"A1", "会議メモ", false}}, std::nullopt};
    const auto controller = makeController(recorded);
    QMenu* profiles = controller->profilesMenu();
    ASSERT_NE(profiles, nullptr);
    EXPECT_EQ(menuTitles(*controller)[2], "プロファイル") << "after the media entry, before the separator";
    EXPECT_EQ(profileEntries(*profiles),
              (std::vector<std::pair<std::string, bool>>{{"日本語 default", true}, {"会議メモ", false}}));

    // Choosing a profile hands its id back; the mark follows what the settings say at the next opening.
    profiles->actions()[1]->trigger();
    EXPECT_EQ(recorded.calls, std::vector<std::string>{"profile=A1"});
    EXPECT_EQ(recorded.gatedRuns, 0) << "choosing a profile touches no recording state";

    // profiles.json edited meanwhile, then broken: the submenu is read anew when it opens.
    recorded.profiles = ProfileMenu{
        {{"", "日本語 default", false}, {"A1", "会議メモ", true}, {"B2", "チャット", false}}, std::nullopt};
    // Refills the submenu from listProfiles. Rows are fetched again through profiles->actions()
    // after each opening, so no action pointer from before is used.
    profiles->popup(QPoint(0, 0));
    profiles->hide();
    EXPECT_EQ(profileEntries(*profiles),
              (std::vector<std::pair<std::string, bool>>{
                  {"日本語 default", false}, {"会議メモ", true}, {"チャット", false}}));
    recorded.profiles =
        ProfileMenu{{{"", "日本語 default", true}}, "profiles.json を読み込めません（診断ログを参照）"};
    profiles->popup(QPoint(0, 0));
    profiles->hide();
    // A problem adds two rows below the profiles: a separator and the message, neither of them
    // marked.
    EXPECT_EQ(profileEntries(*profiles), (std::vector<std::pair<std::string, bool>>{
                                             {"日本語 default", true},
                                             {"—", false},
                                             {"profiles.json を読み込めません（診断ログを参照）", false}}));
    // A reported problem does not block the choice: the profile above the message still calls
    // back.
    profiles->actions()[0]->trigger();
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"profile=A1", "profile="}));
}

} // namespace
} // namespace sorvane
