// The transcript popup on the test session's X display (scripts/test-session: Xvfb and openbox,
// no compositing manager): real windows, the pointer moved and clicked through xdotool, the
// automatic dismissal on virtual time. Set SORVANE_TEST_SCREENSHOTS to a folder to keep the
// screenshots the tests check.

#include "X11TestSupport.h"
#include "app/DebugLog.h"
#include "fakes/VirtualMainLoop.h"
#include "platform/linux/popup/NonActivatingButton.h"
#include "platform/linux/popup/PopupLayout.h"
#include "platform/linux/popup/QtTranscriptPopupController.h"
#include "platform/linux/popup/TranscriptPopupPanel.h"
#include "platform/linux/qt/QtClipboardClient.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11KeyboardClient.h"
#include "platform/linux/x11/X11WindowProperties.h"
#include "support/ChildProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::TestWindowProcess;

QApplication& application() {
    static int argc = 1;
    static char name[] = "sorvane-popup-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        DebugLog::setFileOutputEnabled(false);
        auto* created = new QApplication(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Sorvane"));
        return created;
    }();
    return *app;
}

/// Turns Qt's event loop until `done()` holds; false when `limit` passed first.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds time) {
    QElapsedTimer timer;
    timer.start();
    pumpUntil([&] { return timer.elapsed() >= time.count(); }, time + 1s);
}

std::string xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const sorvane::testing::ProcessResult result = sorvane::testing::runProcess(argv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

/// The active window as the window manager reports it (`xdotool getactivewindow`, decimal).
std::string activeWindowByWindowManager() {
    return xdotool({"getactivewindow"});
}

/// Moves the pointer through XTest and waits until the server has it there (`--sync` would
/// wait for a motion that never comes when the pointer is there already).
void movePointer(X11Connection& connection, const QPoint& point) {
    xdotool({"mousemove", std::to_string(point.x()), std::to_string(point.y())});
    EXPECT_TRUE(pumpUntil([&] {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> pointer(
            xcb_query_pointer_reply(connection.get(),
                                    xcb_query_pointer(connection.get(), connection.rootWindow()), nullptr),
            &std::free);
        return pointer && pointer->root_x == point.x() && pointer->root_y == point.y();
    }));
}

constexpr double opacityStep = 1.0 / 255.0;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

class TranscriptPopupTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        DebugLog::setObserver([this](std::string_view line) {
            const std::lock_guard lock(logMutex);
            log.emplace_back(line);
        });
        movePointer(*connection, restingPointer);
        window = std::make_unique<TestWindowProcess>(*connection, "SorvanePopupTarget", "popup target",
                                                     folder.path() / "target");
        userWindow = std::to_string(window->window());
        ASSERT_EQ(activeWindowByWindowManager(), userWindow);
        popup = std::make_unique<QtTranscriptPopupController>(
            loop,
            [this](std::function<void()> action) {
                ++gatedRuns;
                action();
            },
            [this](const std::string& text) {
                // What the application does: the clipboard, then the paste chord through XTest.
                clipboard.writeString(text);
                X11KeyboardClient(connection).sendPaste();
                pasted.push_back(text);
            },
            [] { return std::nullopt; });
    }

    void TearDown() override {
        popup.reset();
        DebugLog::setObserver(nullptr);
    }

    bool logged(const std::string& line) {
        const std::lock_guard lock(logMutex);
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    /// Shows the popup and waits until its window is on screen (viewable).
    TranscriptPopupPanel* showAndWait(const std::string& text, double seconds = 3.0) {
        popup->show(text, seconds);
        TranscriptPopupPanel* panel = popup->panel();
        EXPECT_NE(panel, nullptr);
        EXPECT_TRUE(pumpUntil([&] { return panel && isViewable(*panel); })) << "the panel did not map";
        pumpFor(150ms); // the window manager places and stacks it
        return panel;
    }

    bool isViewable(const QWidget& widget) {
        const auto id = static_cast<xcb_window_t>(widget.winId());
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
            xcb_get_window_attributes_reply(connection->get(),
                                            xcb_get_window_attributes(connection->get(), id), nullptr),
            &std::free);
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    /// A CARDINAL property of the panel's X window; absent when it is not set.
    std::optional<std::uint32_t> cardinal(const QWidget& widget, const char* name) {
        const auto id = static_cast<xcb_window_t>(widget.winId());
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(
                connection->get(),
                xcb_get_property(connection->get(), 0, id, connection->atom(name), XCB_ATOM_CARDINAL, 0, 1),
                nullptr),
            &std::free);
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
            return std::nullopt;
        }
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    }

    /// The opacity a compositing manager would draw the panel with (_NET_WM_WINDOW_OPACITY;
    /// absent means opaque).
    double opacityHint(const QWidget& widget) {
        const std::optional<std::uint32_t> value = cardinal(widget, "_NET_WM_WINDOW_OPACITY");
        return value ? static_cast<double>(*value) / 0xFFFFFFFFu : 1.0;
    }

    /// The screen's pixels now; kept in $SORVANE_TEST_SCREENSHOTS/<name>.png when that is set.
    QImage screenshot(const std::string& name) {
        const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (const char* folderForShots = std::getenv("SORVANE_TEST_SCREENSHOTS")) {
            image.save(QString::fromStdString(std::string(folderForShots) + "/" + name + ".png"));
        }
        return image;
    }

    /// Waits until no panel is on screen any more.
    bool waitUntilGone() {
        return pumpUntil([&] { return popup->panelsOnScreen().empty(); });
    }

    const QPoint restingPointer{1270, 10};
    TemporaryFolder folder;
    std::shared_ptr<X11Connection> connection = std::make_shared<X11Connection>();
    std::shared_ptr<fakes::VirtualMainLoop> loop = std::make_shared<fakes::VirtualMainLoop>();
    std::unique_ptr<TestWindowProcess> window;
    std::string userWindow;
    QtClipboardClient clipboard;
    std::unique_ptr<QtTranscriptPopupController> popup;
    int gatedRuns = 0;
    std::vector<std::string> pasted;
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST_F(TranscriptPopupTest, ShowsAShortenedTranscriptFaintAtTheBottomCentreWithoutTakingTheFocus) {
    const std::string transcript = repeated("今日はいい天気ですね。", 15); // 165 characters
    TranscriptPopupPanel* panel = showAndWait(transcript);
    ASSERT_NE(panel, nullptr);

    EXPECT_EQ(activeWindowByWindowManager(), userWindow);
    EXPECT_EQ(panel->label()->text().toStdString(), repeated("今日はいい天気ですね。", 9) + "今" + "…");
    EXPECT_EQ(popup->storedText(), transcript);
    EXPECT_TRUE(logged("transcript popup show chars=165 seconds=3.0"));

    // Faint, on every workspace, never given the input focus by the window manager.
    // Qt keeps a window's opacity in 1/255 steps.
    EXPECT_NEAR(panel->windowOpacity(), popup::restingOpacity, opacityStep);
    EXPECT_NEAR(opacityHint(*panel), 0.28, opacityStep);
    EXPECT_EQ(cardinal(*panel, "_NET_WM_DESKTOP"), std::optional<std::uint32_t>(0xFFFFFFFFu));
    EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(panel->pasteButton()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(panel->closeButton()->focusPolicy(), Qt::NoFocus);

    // Bottom centre of the screen's available area, its bottom edge 90 above the area's bottom;
    // three lines of text make it taller than the one-line minimum of 70.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = panel->geometry();
    EXPECT_EQ(frame.width(), 300);
    EXPECT_GT(frame.height(), 70);
    EXPECT_EQ(frame.center().x(), area.center().x());
    EXPECT_EQ(frame.y() + frame.height(), area.y() + area.height() - 90);

    // Pixels: the light panel, the darker paste button, and (no compositing manager here) the
    // rounded corner cut out by the window mask, so the desktop shows there instead of black.
    EXPECT_FALSE(panel->isTranslucent());
    const QImage shot = screenshot("popup-shown");
    const QColor inside = shot.pixelColor(frame.x() + 150, frame.y() + 4);
    EXPECT_EQ(inside, QColor(247, 247, 247)) << inside.name().toStdString();
    const QRect paste = panel->pasteButton()->geometry().translated(frame.topLeft());
    const QColor button = shot.pixelColor(paste.x() + 4, paste.center().y());
    EXPECT_EQ(button, QColor(224, 224, 224)) << button.name().toStdString();
    const QColor corner = shot.pixelColor(frame.x(), frame.y());
    const QColor besideThePanel = shot.pixelColor(frame.x() - 3, frame.y());
    EXPECT_EQ(corner, besideThePanel) << corner.name().toStdString();
    // Dark text in the label's area.
    const QRect label = panel->label()->geometry().translated(frame.topLeft());
    int darkPixels = 0;
    for (int y = label.top(); y <= label.bottom(); ++y) {
        for (int x = label.left(); x <= label.right(); ++x) {
            darkPixels += shot.pixelColor(x, y).lightness() < 100 ? 1 : 0;
        }
    }
    EXPECT_GT(darkPixels, 200);

    // It goes away by itself after the given 3 s, with a fade, and leaves nothing running.
    loop->advanceBy(2.9);
    EXPECT_EQ(popup->panel(), panel);
    loop->advanceBy(0.1);
    EXPECT_EQ(popup->panel(), nullptr);
    EXPECT_TRUE(logged("transcript popup dismiss"));
    EXPECT_TRUE(waitUntilGone());
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
    EXPECT_EQ(activeWindowByWindowManager(), userWindow);
}

TEST_F(TranscriptPopupTest, AShortTranscriptIsShownWholeInTheSmallestPanel) {
    TranscriptPopupPanel* panel = showAndWait(repeated("あ", 100));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->label()->text().toStdString(), repeated("あ", 100));
    popup->show("はい", 3.0);
    ASSERT_TRUE(pumpUntil([&] { return popup->panel() && popup->panel()->isVisible(); }));
    EXPECT_EQ(popup->panel()->label()->text().toStdString(), "はい");
    // One line: the label is one line of the font high (at least 18), the panel 52 more.
    QFont labelFont;
    labelFont.setPixelSize(popup::labelFontPixels);
    const int oneLine = std::max(
        18,
        static_cast<int>(std::ceil(TranscriptLabel::measureHeight(QString::fromUtf8("あ"), labelFont, 254))));
    EXPECT_EQ(popup->panel()->label()->height(), oneLine);
    EXPECT_EQ(popup->panel()->height(), oneLine + 52);
    // Markup in a transcript is text like any other.
    popup->show("<b>太字</b> &amp;", 3.0);
    EXPECT_EQ(popup->panel()->label()->text().toStdString(), "<b>太字</b> &amp;");
}

TEST_F(TranscriptPopupTest, HoverMakesItOpaqueAndItFadesEightSecondsAfterThePointerLeaves) {
    TranscriptPopupPanel* panel = showAndWait("ホバーのテストです。", 3.0);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(popup->isDismissScheduled());

    movePointer(*connection, panel->geometry().center());
    EXPECT_TRUE(pumpUntil([&] { return panel->windowOpacity() == 1.0; })) << panel->windowOpacity();
    EXPECT_DOUBLE_EQ(opacityHint(*panel), 1.0);
    EXPECT_FALSE(popup->isDismissScheduled());
    EXPECT_EQ(activeWindowByWindowManager(), userWindow);
    screenshot("popup-hovered");

    // Hovered, it stays however long; moving onto a button inside is no leave.
    loop->advanceBy(30.0);
    movePointer(*connection, panel->geometry().topLeft() + panel->pasteButton()->geometry().center());
    pumpFor(100ms);
    EXPECT_EQ(popup->panel(), panel);
    EXPECT_FALSE(popup->isDismissScheduled());

    movePointer(*connection, restingPointer);
    EXPECT_TRUE(pumpUntil([&] {
        return std::abs(panel->windowOpacity() - popup::restingOpacity) < opacityStep;
    })) << panel->windowOpacity();
    EXPECT_NEAR(opacityHint(*panel), 0.28, opacityStep);
    ASSERT_TRUE(popup->isDismissScheduled());
    // 8 s from the leave, not the 3 s `show` was given.
    loop->advanceBy(7.9);
    EXPECT_EQ(popup->panel(), panel);
    loop->advanceBy(0.1);
    EXPECT_EQ(popup->panel(), nullptr);
    EXPECT_TRUE(waitUntilGone());
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
    EXPECT_EQ(activeWindowByWindowManager(), userWindow);
}

TEST_F(TranscriptPopupTest, ASecondShowLeavesOnePanelWithTheSecondText) {
    TranscriptPopupPanel* first = showAndWait("一つ目の文字起こし", 3.0);
    ASSERT_NE(first, nullptr);
    popup->show("二つ目の文字起こし", 3.0);
    TranscriptPopupPanel* second = popup->panel();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->label()->text().toStdString(), "二つ目の文字起こし");
    // The first fades out over 0.2 s and is then gone; the first's timer no longer counts.
    EXPECT_TRUE(pumpUntil([&] { return popup->panelsOnScreen().size() == 1; }));
    EXPECT_EQ(popup->panelsOnScreen(), std::vector<TranscriptPopupPanel*>{second});
    int visiblePanels = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        visiblePanels += (dynamic_cast<TranscriptPopupPanel*>(widget) && widget->isVisible()) ? 1 : 0;
    }
    EXPECT_EQ(visiblePanels, 1);
    EXPECT_TRUE(isViewable(*second));
    EXPECT_EQ(activeWindowByWindowManager(), userWindow);
    loop->advanceBy(2.9);
    EXPECT_EQ(popup->panel(), second);
}

TEST_F(TranscriptPopupTest, PasteSendsTheWholeTranscriptToTheActiveWindowAndKeepsItActive) {
    const std::string transcript = repeated("貼り付けの確認。", 14); // 112 characters, shown cut
    TranscriptPopupPanel* panel = showAndWait(transcript, 3.0);
    ASSERT_NE(panel, nullptr);

    movePointer(*connection, panel->geometry().topLeft() + panel->pasteButton()->geometry().center());
    xdotool({"click", "1"});
    ASSERT_TRUE(pumpUntil([&] { return !pasted.empty(); }));
    EXPECT_TRUE(pumpUntil([&] { return window->text() == transcript; }, 10s)) << window->text();
    EXPECT_EQ(pasted, std::vector<std::string>{transcript});
    EXPECT_EQ(gatedRuns, 1);
    EXPECT_TRUE(logged("transcriptPopup paste sent"));
    EXPECT_EQ(popup->panel(), nullptr);
    EXPECT_TRUE(waitUntilGone());
    EXPECT_EQ(activeWindowByWindowManager(), userWindow);
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
}

TEST_F(TranscriptPopupTest, CloseDismissesWithoutPastingAndKeepsTheActiveWindow) {
    TranscriptPopupPanel* panel = showAndWait("閉じるテスト", 3.0);
    ASSERT_NE(panel, nullptr);

    movePointer(*connection, panel->geometry().topLeft() + panel->closeButton()->geometry().center());
    xdotool({"click", "1"});
    EXPECT_TRUE(pumpUntil([&] { return popup->panel() == nullptr; }));
    EXPECT_TRUE(waitUntilGone());
    EXPECT_TRUE(pasted.empty());
    EXPECT_EQ(gatedRuns, 0);
    EXPECT_EQ(activeWindowByWindowManager(), userWindow);
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
    EXPECT_EQ(window->text(), "");
}

TEST_F(TranscriptPopupTest, DismissWithNothingShownOnlyCancelsTheTimer) {
    popup->dismiss();
    EXPECT_FALSE(logged("transcript popup dismiss"));
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
}

} // namespace
} // namespace sorvane
