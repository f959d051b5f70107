/*
 * Opens a real SettingsWindow on Qt's offscreen platform and checks what it shows and what it
 * writes to a settings.ini in a temporary folder. The fixture gives the window lambdas for key
 * grabs, key names and open windows, so these need no X server, and a test changes the grab's
 * answer through a field. Several tests write the file, build the window, act on its widgets and
 * then compare the whole file, which shows that a change touches its own line and that opening
 * writes nothing. The check for unreadable lines is tested on plain strings.
 */
#include "app/DebugLog.h"
#include "platform/linux/preferences/KeyCaptureField.h"
#include "platform/linux/preferences/SettingsFileCheck.h"
#include "platform/linux/preferences/SettingsWindow.h"
#include "platform/linux/settings/IniSettingsFile.h"
#include "support/ChildProcess.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace sorvane {
namespace {

using Action = HotkeySettings::Action;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Makes the QApplication on the first call and returns the same one afterwards. The platform
// variable is set before the constructor because Qt picks its platform plugin there. QApplication
// keeps using argc and argv for its whole life, so both are static.
QApplication& application() {
    static int argc = 1;
    static char name[] = "sorvane-preferences-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        DebugLog::setFileOutputEnabled(false);
        return new QApplication(argc, argv);
    }();
    return *app;
}

TEST(SettingsFileCheck, FindsTheLinesThatAreNoSetting) {
    EXPECT_THAT(SettingsFileCheck::unreadableLines(""), IsEmpty());
    // Nothing here is reported: a byte order mark before a comment, both comment signs, a section
    // header, a blank line, spaces round key and value with a CRLF ending, and a key with an empty
    // value.
    EXPECT_THAT(SettingsFileCheck::unreadableLines("\xEF\xBB\xBF# c\n; c\n[s]\n\n a = b \r\nx=\n"),
                IsEmpty());
    EXPECT_THAT(SettingsFileCheck::unreadableLines("a=b\ngarbage\n=value\nc=d\n  more garbage"),
                ElementsAre(2, 3, 5));
    EXPECT_THAT(SettingsFileCheck::unreadableLines(std::string("a=b\n\0\x01\x02", 7)), ElementsAre(1));
}

class SettingsWindowUnitTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    std::filesystem::path file() const { return folder.path() / "settings.ini"; }
    void write(const std::string& text) const { std::ofstream(file()) << text; }
    std::string read() const {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::unique_ptr<SettingsWindow> makeWindow() {
        SettingsWindowServices services;
        services.settings = settings;
        services.settingsFile = file();
        services.configFolder = folder.path();
        // Records the attempt as key and chord, such as "key-toggle=Ctrl+Alt+M", before answering,
        // so a failed grab is listed too. grabStatus is read at the call, which lets a test change
        // the answer after the window is built: 0 is a grab that worked, 10 one that did not.
        services.rebindKey = [this](Action action, const HotkeyChord& chord) {
            rebinds.push_back(HotkeySettings::definition(action).settingKey + std::string("=") +
                              chord.text());
            return grabStatus;
        };
        services.isKnownKeyName = [](const std::string& name) { return name != "Banana"; };
        services.keyNameOfKeycode = [](std::uint32_t keycode) { return keycode == 45 ? "k" : ""; };
        // One window that can be picked and two that the picker has to leave out: the program's
        // own and one without a class.
        services.listWindows = [] {
            return std::vector<TopLevelWindow>{
                {"Slack", "general"}, {"Sorvane", "Sorvane の設定"}, {"", "no class"}};
        };
        return std::make_unique<SettingsWindow>(services);
    }

    // Declared before settings, whose initialiser calls file() and so needs the folder's path;
    // members are built in the order of declaration.
    testing::TemporaryFolder folder;
    std::shared_ptr<IniSettingsFile> settings = std::make_shared<IniSettingsFile>(file());
    std::vector<std::string> rebinds;
    int grabStatus = 0;
};

TEST_F(SettingsWindowUnitTest, AGarbageFileOpensWithDefaultsAndANoticeAndKeepsWhatTheWindowDoesNotShow) {
    const std::string handWritten = "# mine\n"
                                    "recording-media-control-enabled=yes please\n"
                                    "\x7f\x01 what is this\n"
                                    "key-toggle=Ctrl+Banana\n"
                                    "my-own-key = mine\n";
    write(handWritten);
    auto window = makeWindow();
    EXPECT_FALSE(window->notice()->isHidden());
    EXPECT_THAT(window->notice()->text().toStdString(), HasSubstr("3 行目"));
    EXPECT_THAT(window->notice()->text().toStdString(), HasSubstr("key-toggle"));
    EXPECT_EQ(window->keyField(Action::toggle)->text().toStdString(), "Ctrl+Shift+Space") << "the default";
    EXPECT_EQ(read(), handWritten) << "opening writes nothing";

    // Every key of the file is in the table, the unknown one included.
    auto* table = window->findChild<QTableWidget*>("all-settings");
    std::vector<std::string> keys;
    for (int row = 0; row < table->rowCount(); ++row) {
        keys.push_back(table->item(row, 0)->text().toStdString());
    }
    EXPECT_THAT(keys, ::testing::Contains("my-own-key"));

    // Changes rewrite their own lines only.
    window->findChild<QCheckBox*>("recording-media-control-enabled")->setChecked(true);
    window->addNoReturnClass("Slack");
    // The changed switch is replaced where it stood and the new key is appended. Ctrl+Banana stays
    // in the file although the field shows the default, and the spaces in the my-own-key line
    // survive.
    EXPECT_EQ(read(), "# mine\n"
                      "recording-media-control-enabled=true\n"
                      "\x7f\x01 what is this\n"
                      "key-toggle=Ctrl+Banana\n"
                      "my-own-key = mine\n"
                      "no-return-window-classes=Slack\n");
}

// A settings.ini that is no regular file is never waited on (a FIFO) nor read without end (a
// device): the window opens with the defaults.
TEST_F(SettingsWindowUnitTest, ASettingsFileThatIsNoRegularFileIsNotWaitedOn) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
        // Clears what the round before left, since mkfifo and create_symlink both fail on an
        // existing path. Removing a symbolic link deletes the link, not /dev/zero; in the first
        // round there is nothing to remove, which is no error.
        std::filesystem::remove(file());
        if (fifo) {
            ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", file());
        }
        auto window = makeWindow();
        auto* table = window->findChild<QTableWidget*>("all-settings");
        ASSERT_NE(table, nullptr);
        EXPECT_GT(table->rowCount(), 0) << "the known settings, with their defaults";
        EXPECT_EQ(window->keyField(Action::toggle)->text().toStdString(), "Ctrl+Shift+Space");
    }
}

// The paste tab's checkboxes (the clipboard given back, Return in terminals): off unless the file
// says true, and each change is its own single line.
TEST_F(SettingsWindowUnitTest, EachPasteSwitchIsOneCheckboxAndOneLine) {
    for (const std::string key : {"restore-clipboard", "return-in-terminals"}) {
        SCOPED_TRACE(key);
        write("# mine\n" + key + "=maybe\n");
        auto window = makeWindow();
        auto* box = window->findChild<QCheckBox*>(QString::fromStdString(key));
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isChecked()) << "not a boolean: the default";
        box->setChecked(true);
        EXPECT_EQ(read(), "# mine\n" + key + "=true\n");
        box->setChecked(false);
        EXPECT_EQ(read(), "# mine\n" + key + "=false\n");

        // The file changes behind the open window, whose box is off from the step before; reload()
        // has to bring it to the new value.
        write(key + "=true\n");
        window->reload();
        EXPECT_TRUE(box->isChecked());
        EXPECT_EQ(read(), key + "=true\n") << "reading writes nothing";
    }
}

TEST_F(SettingsWindowUnitTest, TheReturnRulesTakeSuggestionsAndPickedWindowsOnce) {
    auto window = makeWindow();
    QPushButton* discord = nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (button->property("windowClass").toString() == "discord") {
            discord = button;
        }
    }
    ASSERT_NE(discord, nullptr);
    discord->click();
    EXPECT_FALSE(discord->isEnabled()) << "listed once";
    window->addNoReturnClass("Slack");
    // Differs from the entry above in case alone and adds nothing; the first spelling is kept.
    window->addNoReturnClass("slack");
    EXPECT_EQ(settings->stringValue("no-return-window-classes"), "discord,Slack");
    ASSERT_EQ(window->noReturnList()->count(), 2);
    EXPECT_EQ(window->noReturnList()->item(1)->text().toStdString(), "Slack");
}

TEST_F(SettingsWindowUnitTest, APickedWindowAddsItsClass) {
    auto window = makeWindow();
    // The picker lists the open windows (this program's own left out); choosing one adds its class.
    QTimer::singleShot(0, [] {
        // Runs inside the event loop that pickWindow() turns while its dialog is open, so the
        // dialog is the active modal widget by now. The timer has to be set before that call,
        // which does not return until the dialog is closed.
        auto* picker = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(picker, nullptr);
        auto* list = picker->findChild<QListWidget*>();
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->text().toStdString(), "general  —  Slack");
        list->setCurrentRow(0);
        picker->accept();
    });
    window->pickWindow();
    EXPECT_EQ(settings->stringValue("no-return-window-classes"), "Slack");
}

TEST_F(SettingsWindowUnitTest, AKeyIsSavedOnlyWhenItCouldBeGrabbed) {
    write("recording-media-control-enabled=true\n");
    auto window = makeWindow();

    grabStatus = 10; // another program holds it
    window->keyCaptured(Action::toggle, *HotkeyChord::parse("Ctrl+Alt+M"));
    EXPECT_EQ(read(), "recording-media-control-enabled=true\n");
    EXPECT_THAT(window->keyMessage(Action::toggle)->text().toStdString(), HasSubstr("他のアプリが使用中"));
    EXPECT_EQ(window->keyField(Action::toggle)->text().toStdString(), "Ctrl+Shift+Space");

    // The chord of another of the program's keys, or one of its fixed keys: refused before any grab.
    window->keyCaptured(Action::toggle, *HotkeyChord::parse("Ctrl+Alt+C"));
    window->keyCaptured(Action::conversation, *HotkeyChord::parse("F18"));
    window->keyCaptured(Action::toggleWithoutReturn, *HotkeyChord::parse("Return"));
    EXPECT_THAT(window->keyMessage(Action::toggleWithoutReturn)->text().toStdString(),
                HasSubstr("保存しませんでした"));
    // Still the one attempt from the start: the three chords refused above never reached
    // rebindKey, whose list would have grown even for a failed grab.
    EXPECT_THAT(rebinds, ElementsAre("key-toggle=Ctrl+Alt+M"));

    // The default pressed again: nothing to write.
    grabStatus = 0;
    window->keyCaptured(Action::toggle, *HotkeyChord::parse("Ctrl+Shift+Space"));
    EXPECT_EQ(read(), "recording-media-control-enabled=true\n");

    // Pressed in the field: the key's name comes from its keycode, the modifiers from the event.
    KeyCaptureField* field = window->keyField(Action::toggle);
    QMouseEvent click(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(field, &click);
    // 45 is the native scan code, which keyNameOfKeycode turns into "k"; with Ctrl and Alt from
    // the event the chord becomes "Ctrl+Alt+K". grabStatus is 0 by now, so the grab works and a
    // line is appended.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, 45, 0x6b, 0, "k");
    QApplication::sendEvent(field, &press);
    EXPECT_EQ(read(), "recording-media-control-enabled=true\nkey-toggle=Ctrl+Alt+K\n");
    EXPECT_EQ(field->text().toStdString(), "Ctrl+Alt+K");

    // A key that types text is saved with a warning.
    window->keyCaptured(Action::conversation, *HotkeyChord::parse("Shift+A"));
    EXPECT_EQ(settings->stringValue("key-conversation"), "Shift+A");
    EXPECT_THAT(window->keyMessage(Action::conversation)->text().toStdString(), HasSubstr("注意"));
}

} // namespace
} // namespace sorvane
