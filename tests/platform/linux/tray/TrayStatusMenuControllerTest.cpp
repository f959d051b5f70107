#include "platform/linux/tray/TrayStatusMenuController.h"

#include "app/DebugLog.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sorvane {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "sorvane-tray-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        DebugLog::setFileOutputEnabled(false); // "no tray host" would go to the user's log
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct Recorded {
    std::vector<std::string> calls;
    bool mediaSetting = false;
    int gatedRuns = 0;
    int quits = 0;
};

std::unique_ptr<TrayStatusMenuController> makeController(Recorded& recorded) {
    application();
    StatusMenuActions actions;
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
    return std::make_unique<TrayStatusMenuController>(
        std::move(actions),
        [&recorded](std::function<void()> action) {
            ++recorded.gatedRuns;
            action();
        },
        [&recorded] { ++recorded.quits; });
}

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
    std::vector<std::string> titles;
    for (QAction* action : controller->menu()->actions()) {
        titles.push_back(action->isSeparator() ? "—" : action->text().toStdString());
    }
    const std::vector<std::string> expected{"録音開始/停止",
                                            "録音開始時にYouTubeを一時停止",
                                            "—",
                                            "初回セットアップを開く",
                                            "無料のGroq APIキーを取得",
                                            "Groq APIキーを設定…",
                                            "Groq APIキー設定状況",
                                            "診断を表示",
                                            "—",
                                            "アクセシビリティ設定を開く",
                                            "—",
                                            "終了"};
    EXPECT_EQ(titles, expected);
    EXPECT_EQ(entry(*controller, "終了")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(controller->item()->contextMenu(), controller->menu());
    EXPECT_EQ(controller->title(), "🎙");
    EXPECT_EQ(controller->item()->toolTip().toStdString(), "🎙");
    EXPECT_FALSE(controller->item()->icon().isNull());
}

TEST(TrayStatusMenuControllerTest, EachEntryCallsItsActionThroughTheGate) {
    Recorded recorded;
    const auto controller = makeController(recorded);
    const std::vector<std::pair<QString, std::string>> table{
        {"録音開始/停止", "toggle"},
        {"初回セットアップを開く", "setupGuide"},
        {"無料のGroq APIキーを取得", "keyPage"},
        {"Groq APIキーを設定…", "setKey"},
        {"Groq APIキー設定状況", "keyStatus"},
        {"診断を表示", "diagnostics"},
        {"アクセシビリティ設定を開く", "accessibility"},
    };
    for (const auto& [title, call] : table) {
        recorded.calls.clear();
        entry(*controller, title)->trigger();
        EXPECT_EQ(recorded.calls, std::vector<std::string>{call}) << title.toStdString();
    }
    EXPECT_EQ(recorded.gatedRuns, static_cast<int>(table.size()));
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
    media->trigger();
    EXPECT_FALSE(recorded.mediaSetting);
    EXPECT_FALSE(media->isChecked());
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"media=true", "media=false", "media=false"}));
}

TEST(TrayStatusMenuControllerTest, MediaEntryStartsCheckedWhenTheSettingIsOn) {
    Recorded recorded;
    recorded.mediaSetting = true;
    const auto controller = makeController(recorded);
    EXPECT_TRUE(entry(*controller, "録音開始時にYouTubeを一時停止")->isChecked());
}

TEST(TrayStatusMenuControllerTest, TitleChangesIconAndTooltip) {
    Recorded recorded;
    const auto controller = makeController(recorded);
    const qint64 before = controller->item()->icon().cacheKey();
    controller->setStatusTitle("💬");
    EXPECT_EQ(controller->title(), "💬");
    EXPECT_EQ(controller->item()->toolTip().toStdString(), "💬");
    EXPECT_NE(controller->item()->icon().cacheKey(), before);
}

} // namespace
} // namespace sorvane
