// Real dialogs on the test session's display: a dialog takes the keyboard focus while it is open,
// answers the keys the user types, and gives the focus back to the user's window when it closes.
// The keys are real X key events (xdotool, through XTEST), sent once the window manager reports
// the dialog as the active window. With SORVANE_SCREENSHOT_DIR set, the screen is saved while a
// dialog is open.

#include "platform/linux/dialogs/QtUserPrompt.h"

#include "DesktopTestSupport.h"
#include "platform/linux/diagnostics/LinuxDiagnostics.h"
#include "platform/linux/x11/EwmhApplicationFocus.h"
#include "platform/linux/x11/X11Connection.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

namespace sorvane {
namespace {

using sorvane::test::ProcessResult;
using sorvane::test::runProcess;
using sorvane::test::TestWindow;
using sorvane::test::waitUntil;
using sorvane::testing::TemporaryFolder;
using namespace std::chrono_literals;

std::string activeWindowID() {
    const ProcessResult result = runProcess({"xdotool", "getactivewindow"});
    std::string id = result.out;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.pop_back();
    }
    return result.exitCode == 0 ? id : std::string();
}

/// What happened while a dialog was open.
struct WhileOpen {
    bool hadFocus = false;
    bool timedOut = false;
    QString placeholder;
    bool masked = false;
    int darkPixels = 0;         ///< pixels of the dialog darker than mid-grey: its text
    bool onScreen = false;      ///< the whole dialog lies in the screen's available area
    bool textUnclipped = false; ///< every text label has the height its wrapped text needs
};

/// Answers the next dialog from outside, as the user would: once the window manager reports it
/// active, runs `keys` (xdotool arguments, one call each). Gives up (and rejects the dialog)
/// after a guard time, so a broken focus fails the test instead of hanging it.
class DialogDriver {
public:
    DialogDriver(std::vector<std::vector<std::string>> keys, WhileOpen& seen)
        : keys_(std::move(keys)), seen_(seen) {
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
        started_ = std::chrono::steady_clock::now();
    }

private:
    void tick() {
        QDialog* dialog = QtUserPrompt::currentDialog();
        if (dialog == nullptr || done_) {
            return;
        }
        if (std::chrono::steady_clock::now() - started_ > 15s) {
            seen_.timedOut = true;
            done_ = true;
            dialog->reject();
            return;
        }
        if (activeWindowID() != std::to_string(dialog->winId())) {
            activeTicks_ = 0;
            return;
        }
        // Active, and given a few turns of the event loop to draw itself before it is looked at.
        if (++activeTicks_ < 3) {
            return;
        }
        done_ = true;
        seen_.hadFocus = true;
        if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("secureField"))) {
            seen_.placeholder = field->placeholderText();
            seen_.masked = field->echoMode() == QLineEdit::Password;
        }
        seen_.onScreen = dialog->screen()->availableGeometry().contains(dialog->frameGeometry());
        seen_.textUnclipped = true;
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            seen_.textUnclipped =
                seen_.textUnclipped && label->height() >= label->heightForWidth(label->width());
        }
        const QImage shot = dialog->screen()->grabWindow(dialog->winId()).toImage();
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                seen_.darkPixels += qGray(shot.pixel(x, y)) < 100 ? 1 : 0;
            }
        }
        if (const char* folder = std::getenv("SORVANE_SCREENSHOT_DIR")) {
            runProcess({"import", "-window", "root",
                        std::string(folder) + "/dialog-" + std::to_string(++shots_) + ".png"});
        }
        for (const std::vector<std::string>& arguments : keys_) {
            std::vector<std::string> command{"xdotool"};
            command.insert(command.end(), arguments.begin(), arguments.end());
            runProcess(command);
        }
    }

    static inline int shots_ = 0;
    std::vector<std::vector<std::string>> keys_;
    WhileOpen& seen_;
    QTimer timer_;
    std::chrono::steady_clock::time_point started_;
    bool done_ = false;
    int activeTicks_ = 0;
};

class QtUserPromptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "sorvane-dialog-tests";
        static char* argv[] = {name, nullptr};
        // The windows' WM_CLASS class, which tells this program's windows from the user's.
        QCoreApplication::setApplicationName(QStringLiteral("Sorvane"));
        application_ = new QApplication(argc, argv);
    }

    TemporaryFolder folder;
    std::shared_ptr<X11Connection> x11 = std::make_shared<X11Connection>();
    QtUserPrompt prompt{std::make_shared<EwmhApplicationFocus>(x11, std::string("Sorvane"))};

    static inline QApplication* application_ = nullptr;
};

const PromptRequest setupRequest{"Groq APIキーを設定",
                                 "Groqの無料APIキーを貼り付けてください。APIキーはログインキーリングに保存さ"
                                 "れ、音声認識の要求でGroqに送られ"
                                 "るほかは、どこにも送られません。",
                                 {"保存", "キャンセル"},
                                 "gsk_..."};

TEST_F(QtUserPromptTest, EscapeClosesTheDialogAndTheFocusGoesBack) {
    TestWindow user(folder.path(), "DialogUserOne");
    ASSERT_TRUE(user.isActive());
    WhileOpen seen;
    const DialogDriver driver({{"key", "Escape"}}, seen);
    const PromptAnswer answer =
        prompt.ask({"Groq APIキーは未設定です", "メニューから設定してください。", {"OK"}, std::nullopt});
    EXPECT_FALSE(seen.timedOut);
    EXPECT_TRUE(seen.hadFocus) << "the dialog takes the focus while open";
    EXPECT_GT(seen.darkPixels, 100) << "its text is drawn";
    EXPECT_EQ(answer.button, PromptAnswer::closed);
    EXPECT_TRUE(waitUntil([&] { return user.isActive(); }, 10s)) << "the user's window has the focus again";
}

TEST_F(QtUserPromptTest, TheKeyTypedIntoTheMaskedFieldIsSavedWithReturn) {
    TestWindow user(folder.path(), "DialogUserTwo");
    ASSERT_TRUE(user.isActive());
    WhileOpen seen;
    const DialogDriver driver({{"type", "--delay", "15", "gsk_typed_42"}, {"key", "Return"}}, seen);
    const PromptAnswer answer = prompt.ask(setupRequest);
    EXPECT_FALSE(seen.timedOut);
    EXPECT_TRUE(seen.hadFocus);
    EXPECT_TRUE(seen.masked);
    EXPECT_EQ(seen.placeholder, QStringLiteral("gsk_..."));
    EXPECT_EQ(answer.button, 0) << "Return is the first button, 保存";
    EXPECT_EQ(answer.fieldText, "gsk_typed_42");
    EXPECT_TRUE(user.text().empty()) << "no key reached the user's window";
    EXPECT_TRUE(waitUntil([&] { return user.isActive(); }, 10s));
}

TEST_F(QtUserPromptTest, DialogsThatFollowEachOtherEachTakeTheFocusAndGiveItBackOnce) {
    TestWindow user(folder.path(), "DialogUserThree");
    ASSERT_TRUE(user.isActive());
    const UserPrompt::Conversation conversation(prompt);
    WhileOpen first;
    WhileOpen second;
    {
        const DialogDriver driver({{"key", "Escape"}}, first);
        prompt.ask(setupRequest);
    }
    {
        const DialogDriver driver({{"key", "Return"}}, second);
        EXPECT_EQ(prompt.ask({"Groq APIキーを保存できませんでした", "APIキーが空です", {"OK"}, std::nullopt})
                      .button,
                  0);
    }
    EXPECT_TRUE(first.hadFocus);
    EXPECT_TRUE(second.hadFocus) << "the second dialog takes the focus too";
    EXPECT_FALSE(first.timedOut || second.timedOut);
}

TEST_F(QtUserPromptTest, AfterAConversationTheFocusGoesBackToTheUsersWindow) {
    TestWindow user(folder.path(), "DialogUserFive");
    ASSERT_TRUE(user.isActive());
    {
        const UserPrompt::Conversation conversation(prompt);
        for (int i = 0; i < 2; ++i) {
            WhileOpen seen;
            const DialogDriver driver({{"key", "Escape"}}, seen);
            prompt.ask(setupRequest);
            EXPECT_TRUE(seen.hadFocus) << i;
        }
    }
    EXPECT_TRUE(waitUntil([&] { return user.isActive(); }, 10s));
}

TEST_F(QtUserPromptTest, TheLongDiagnosticsReportShowsWhole) {
    TestWindow user(folder.path(), "DialogUserFour");
    ASSERT_TRUE(user.isActive());
    DiagnosticsReport report;
    report.snapshot.debugLogPath = "/home/a-rather-long-user-name/.local/share/Sorvane/debug.log";
    report.facts.sessionType = "X11";
    report.facts.sessionDetail = "XDG_SESSION_TYPE=x11, DISPLAY=:0";
    report.facts.x11Connected = true;
    report.facts.sound = {true,
                          "PipeWire 0.3.65 (PulseAudio service, protocol of PulseAudio 15.0.0)",
                          "alsa_input.usb-0c76_USB_PnP_Audio-00.mono",
                          true,
                          false,
                          ""};
    report.facts.fnKeyboards = {
        {"Apple Inc. Magic Keyboard", "/dev/input/event7", false,
         "/dev/input/event7: Permission denied — add the user to the 'input' group (sudo "
         "usermod -aG input $USER) and log in again"}};
    report.facts.hotkeys.source = HotkeyReport::Source::thisProcess;
    report.facts.hotkeys.registrations = {{"Ctrl+Shift+Space", 0, "keycode 65"}, {"F19", 10, "keycode 197"}};
    WhileOpen seen;
    const DialogDriver driver({{"key", "Escape"}}, seen);
    prompt.ask({report.title(),
                report.message(),
                {"ログをファイルマネージャで表示", "セットアップガイドを開く", "OK"},
                std::nullopt});
    EXPECT_FALSE(seen.timedOut);
    EXPECT_TRUE(seen.hadFocus);
    EXPECT_TRUE(seen.onScreen);
    EXPECT_TRUE(seen.textUnclipped);
    EXPECT_TRUE(waitUntil([&] { return user.isActive(); }, 10s));
}

} // namespace
} // namespace sorvane
