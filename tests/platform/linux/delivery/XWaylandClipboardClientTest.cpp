// The clipboard of a Wayland session without clipboard control, on the test session's X display:
// another X client stands in for the compositor's bridge, which asks the new owner for its formats
// before it offers the text to native windows.

#include "platform/linux/delivery/XWaylandClipboardClient.h"

#include "platform/linux/qt/QtFileDescriptorWatcher.h"
#include "platform/linux/qt/QtMainLoop.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11SelectionOwner.h"

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <xcb/xcb.h>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "sorvane-xwayland-clipboard-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

/// The compositor's bridge: once told, waits `delay`, then asks the CLIPBOARD's owner for TARGETS
/// from a connection of its own and waits for the answer.
class Bridge {
public:
    explicit Bridge(std::chrono::milliseconds delay) : delay_(delay) {}
    ~Bridge() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void askSoon() {
        thread_ = std::thread([this] {
            xcb_connection_t* c = xcb_connect(nullptr, nullptr);
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            const xcb_window_t window = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
            const auto atom = [&](const char* name) {
                auto* reply =
                    xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
                const xcb_atom_t value = reply->atom;
                std::free(reply);
                return value;
            };
            const xcb_atom_t clipboard = atom("CLIPBOARD");
            const xcb_atom_t targets = atom("TARGETS");
            const xcb_atom_t property = atom("SORVANE_TEST_BRIDGE");
            std::this_thread::sleep_for(delay_);
            xcb_convert_selection(c, window, clipboard, targets, property, XCB_CURRENT_TIME);
            xcb_flush(c);
            asked = true;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!answered && std::chrono::steady_clock::now() < deadline) {
                if (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                    answered = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                               reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == property;
                    std::free(event);
                } else {
                    std::this_thread::sleep_for(1ms);
                }
            }
            xcb_disconnect(c);
        });
    }

    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};

private:
    std::chrono::milliseconds delay_;
    std::thread thread_;
};

class XWaylandClipboardClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (run under scripts/test-session)";
        }
        mainLoop = std::make_shared<QtMainLoop>(&application());
        connection = std::make_shared<X11Connection>();
        connection->watch(watcher);
        owner = std::make_shared<X11SelectionOwner>(connection);
    }

    QtFileDescriptorWatcher watcher;
    std::shared_ptr<QtMainLoop> mainLoop;
    std::shared_ptr<X11Connection> connection;
    std::shared_ptr<X11SelectionOwner> owner;
};

TEST_F(XWaylandClipboardClientTest, TheWriteReturnsOnlyOnceTheBridgeAskedAndWasAnswered) {
    // A generous bound: the write must end by the bridge's question, not by the bound.
    XWaylandClipboardClient client(connection, owner, mainLoop, false, 10s);
    bool taskRan = false;
    bool taskRanDuringTheWrite = false;
    bool writing = false;
    // The orchestration's tasks wait while the write turns the event loop.
    mainLoop->post([&] {
        taskRan = true;
        taskRanDuringTheWrite = writing;
    });
    for (const char* text : {"一回目の文", "二回目の文"}) {
        SCOPED_TRACE(text);
        Bridge bridge(100ms);
        bridge.askSoon();
        writing = true;
        client.writeString(text);
        writing = false;
        EXPECT_TRUE(bridge.asked);
        EXPECT_EQ(owner->text(), std::optional<std::string>(text));
    }
    EXPECT_FALSE(taskRanDuringTheWrite);
    QCoreApplication::processEvents();
    EXPECT_TRUE(taskRan);
}

TEST_F(XWaylandClipboardClientTest, ABridgeThatNeverAsksHoldsTheWriteOnlyUpToTheBound) {
    XWaylandClipboardClient client(connection, owner, mainLoop, /*primary=*/true, 50ms);
    client.writeString("誰も尋ねない");
    EXPECT_EQ(owner->text(), std::optional<std::string>("誰も尋ねない"));
    EXPECT_EQ(client.readString(), std::optional<std::string>("誰も尋ねない"));
}

} // namespace
} // namespace sorvane
