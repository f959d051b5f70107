/*
 * Runs the X11 keyboard client against real windows: a test starts a window, lets the client send
 * its paste or Enter chord, then compares the text and key lines the window reported. The fixture
 * holds two X connections, one shared by the client and the window helper, the other inside the
 * keyboard driver, so a user's key press and the check for stuck modifiers come from outside the
 * client. A window must be up and active before a send, because the chord depends on the active
 * window's class. The last two tests use connections of their own to cover a server without XTEST
 * and a broken connection.
 */
#include "platform/linux/x11/X11KeyboardClient.h"

#include "X11TestSupport.h"
#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "platform/linux/x11/X11AccessibilityTrust.h"
#include "platform/linux/x11/X11Error.h"
#include "platform/linux/x11/X11Keymap.h"
#include "support/ChildProcess.h"

#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::TestWindowProcess;
using sorvane::testing::XKeyboardDriver;

// Mixes Japanese with ASCII, so a paste that damages the encoding does not compare equal.
const std::string text = "こんにちは Sorvane";

class X11KeyboardClientTest : public ::testing::Test {
protected:
    // Cases pass distinct names, so a window's report cannot mix with what an earlier case left in
    // the folder.
    std::filesystem::path report(const std::string& name) const { return folder.path() / name; }

    /// The modifier keys the server has down now.
    std::vector<xcb_keycode_t> modifiersDown() {
        // Loaded anew on each call, so the modifier keys match the layout in force at that moment.
        // Ordinary keys that are down are filtered out.
        const X11Keymap keymap = X11Keymap::load(keyboard.connection());
        std::vector<xcb_keycode_t> down;
        for (xcb_keycode_t key : keyboard.keysDown()) {
            if (keymap.modifierKeys().count(key) != 0) {
                down.push_back(key);
            }
        }
        return down;
    }

    // Declared first and so destroyed last, after both connections.
    TemporaryFolder folder;
    std::shared_ptr<X11Connection> connection = std::make_shared<X11Connection>();
    XKeyboardDriver keyboard;
};

TEST_F(X11KeyboardClientTest, PastesWithTheChordOfTheWindowClass) {
    struct Case {
        const char* windowClass;
        std::vector<std::string> terminalClasses;
        PasteShortcut shortcut;
        // Null means that the window must log no key at all.
        const char* keyLine;
        // False both where the chord inserts another selection (XTerm) and where no chord is sent
        // (Gvim); keyLine tells the two apart.
        bool pastesClipboard;
    };
    // The class lists matter as much as the classes: "MyTerm" has to match the entry " myterm ",
    // so case and surrounding blanks are ignored, and Gnome-terminal with no listed classes is
    // treated as an ordinary window and gets Ctrl+V.
    const Case cases[] = {
        {"SorvaneTestWindow", defaultTerminalWindowClasses(), PasteShortcut::controlV, "key Ctrl+V", true},
        {"Gnome-terminal", defaultTerminalWindowClasses(), PasteShortcut::controlShiftV, "key Ctrl+Shift+V",
         true},
        {"KITTY", defaultTerminalWindowClasses(), PasteShortcut::controlShiftV, "key Ctrl+Shift+V", true},
        {"URxvt", defaultTerminalWindowClasses(), PasteShortcut::controlAltV, "key Ctrl+Alt+V", true},
        // xterm inserts the PRIMARY selection, which the window does not have here.
        {"XTerm", defaultTerminalWindowClasses(), PasteShortcut::shiftInsert, "key Shift+Insert", false},
        {"MyTerm", {"other", " myterm "}, PasteShortcut::controlShiftV, "key Ctrl+Shift+V", true},
        {"Gnome-terminal", {}, PasteShortcut::controlV, "key Ctrl+V", true},
        // No key pastes in every mode of gvim: none is sent.
        {"Gvim", defaultTerminalWindowClasses(), PasteShortcut::none, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowClass);
        X11KeyboardClient::Options options;
        // Builds the list in its one-string form, so the parser is tested too: {"other", " myterm
        // "} becomes "other, myterm ,", which also gives it a trailing comma to cope with.
        options.terminalWindowClasses = parseTerminalWindowClasses([&] {
            std::string joined;
            for (const auto& item : c.terminalClasses) {
                joined += item + ",";
            }
            return joined;
        }());
        X11KeyboardClient client(connection, options);
        // A fresh capture for each case, because the whole list is compared below: sendPaste must
        // log exactly one line, even when the shortcut is none.
        sorvane::fakes::LogCapture log;
        // The case's index keeps the paths apart where a class occurs twice: Gnome-terminal1 and
        // Gnome-terminal6.
        const auto path = report(std::string(c.windowClass) + std::to_string(&c - cases));
        TestWindowProcess window(*connection, c.windowClass, "paste target", path, text);
        EXPECT_EQ(client.activeWindowClass(), std::optional<std::string>(c.windowClass));
        EXPECT_EQ(client.pasteShortcutForActiveWindow(), c.shortcut);
        client.sendPaste();
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"paste shortcut=" + std::string(describe(c.shortcut)) +
                                           " windowClass=" + c.windowClass});
        if (c.pastesClipboard) {
            EXPECT_TRUE(window.waitForText(text)) << "text: " << window.text();
        } else {
            // An absent paste cannot be waited for, so a wrong one gets 300 ms to show up before
            // the text is checked.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(window.text(), "");
        }
        EXPECT_EQ(window.keys(),
                  c.keyLine ? std::vector<std::string>{c.keyLine} : std::vector<std::string>{});
        // Asks the server through the driver's connection. A Ctrl or Shift left down here would
        // also distort the chords of the next case.
        EXPECT_TRUE(modifiersDown().empty());
    }
}

TEST_F(X11KeyboardClientTest, EnterIsReturnWithoutModifiers) {
    X11KeyboardClient client(connection);
    TestWindowProcess window(*connection, "SorvaneTestWindow", "enter target", report("enter"), text);
    client.sendPaste();
    // Enter is sent only once the paste has arrived; otherwise the newline could not be told apart
    // from a paste that failed or came late.
    ASSERT_TRUE(window.waitForText(text));
    client.sendEnter();
    EXPECT_TRUE(window.waitForText(text + "\n"));
    // A plain "key Return" shows that the Ctrl of the preceding paste was up again.
    EXPECT_EQ(window.keys(), (std::vector<std::string>{"key Ctrl+V", "key Return"}));
}

TEST_F(X11KeyboardClientTest, HeldModifierDoesNotChangeTheChordAndIsNotLeftDown) {
    const xcb_keycode_t shift = keyboard.keycode(XK_Shift_L);
    struct Case {
        const char* name;
        std::chrono::milliseconds releasedAfter; // negative: never, within the test
        bool cleared;
    };
    // With a wait of 500 ms, the first Shift goes up at 150 ms, so the client has nothing to
    // clear. The second outlasts the wait, so the client must lift it and report it in
    // lastClearedModifiers.
    const Case cases[] = {{"released while the key waits", 150ms, false}, {"held past the wait", -1ms, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X11KeyboardClient::Options options;
        options.modifierReleaseWait = 500ms;
        X11KeyboardClient client(connection, options);
        TestWindowProcess window(*connection, "SorvaneTestWindow", "held shift", report(c.name), text);
        keyboard.press(shift); // the user still holds Shift from the hotkey
        std::thread user;
        if (c.releasedAfter.count() >= 0) {
            // The release needs its own thread because sendPaste blocks this one while it waits
            // for the modifier.
            user = std::thread([&] {
                std::this_thread::sleep_for(c.releasedAfter);
                keyboard.release(shift);
            });
        }
        client.sendPaste();
        // Joined before modifiersDown uses the same keyboard connection, and because destroying a
        // joinable std::thread ends the program. In the second case no thread was started.
        if (user.joinable()) {
            user.join();
        }
        EXPECT_TRUE(window.waitForText(text)) << "text: " << window.text();
        EXPECT_EQ(window.keys(), std::vector<std::string>{"key Ctrl+V"});
        EXPECT_EQ(client.lastClearedModifiers(),
                  c.cleared ? std::vector<xcb_keycode_t>{shift} : std::vector<xcb_keycode_t>{});
        // In the second case the test itself never releases Shift, so this holds only if the
        // client did.
        EXPECT_TRUE(modifiersDown().empty()) << "a modifier is left down";
    }
}

TEST_F(X11KeyboardClientTest, PastesInDvorakAndInACyrillicFirstLayout) {
    // Created before the first layout change, so plain "us" comes back even when a case throws.
    sorvane::testing::LayoutGuard restoreLayout;
    struct Case {
        const char* name;
        std::vector<std::string> setxkbmap;
    };
    // The order of the layouts decides which group comes first. The lone "," gives both layouts an
    // empty variant.
    const Case cases[] = {
        {"dvorak", {"-layout", "us", "-variant", "dvorak"}},
        {"ru,us", {"-layout", "ru,us", "-variant", ","}},
        {"ru,us with us active", {"-layout", "us,ru", "-variant", ","}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sorvane::testing::setKeyboardLayout(c.setxkbmap);
        // Built after the layout is set, so neither the client nor the window has to notice a
        // change midway.
        X11KeyboardClient client(connection);
        TestWindowProcess window(*connection, "SorvaneTestWindow", "layout", report(c.name), text);
        client.sendPaste();
        EXPECT_TRUE(window.waitForText(text)) << "text: " << window.text();
        EXPECT_EQ(window.keys(), std::vector<std::string>{"key Ctrl+V"});
        client.sendEnter();
        EXPECT_TRUE(window.waitForText(text + "\n"));
    }
}

// Mechanisms that send key positions (/dev/uinput, the RemoteDesktop portal's key codes) send the
// key that types `v` in the user's layout, as the kernel numbers it: KEY_V (47) on QWERTY, the
// key of QWERTY's "." (KEY_DOT, 52) on Dvorak, and KEY_V again where a Cyrillic layout comes first
// (the Latin layout's key, which toolkits match shortcuts on).
TEST_F(X11KeyboardClientTest, TheKeyThatTypesVIsFoundInEachLayoutAsTheKernelNumbersIt) {
    sorvane::testing::LayoutGuard restoreLayout;
    struct Case {
        const char* name;
        std::vector<std::string> setxkbmap;
        // The kernel's number is the X keycode minus 8 under the usual evdev numbering: X key 55
        // is 47 and X key 60 is 52.
        std::uint16_t key;
    };
    const Case cases[] = {
        {"us", {"-layout", "us", "-variant", ""}, 47},
        {"dvorak", {"-layout", "us", "-variant", "dvorak"}, 52},
        {"ru,us", {"-layout", "ru,us", "-variant", ","}, 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sorvane::testing::setKeyboardLayout(c.setxkbmap);
        EXPECT_EQ(X11Keymap::load(*connection).linuxKeyCodeForShortcut(XK_v), c.key);
    }
}

TEST(X11KeyboardClientErrors, DisplayWithoutXTestIsNotTrustedAndThrows) {
    // A private server, because the other tests need XTEST on the shared display.
    sorvane::testing::PrivateXServer server({"-extension", "XTEST"});
    ASSERT_TRUE(server.connection());
    EXPECT_FALSE(X11AccessibilityTrust(server.connection()).isProcessTrusted());
    // Construction must succeed without XTEST; the error is due only when something is sent.
    X11KeyboardClient client(server.connection());
    for (auto send : {&X11KeyboardClient::sendPaste, &X11KeyboardClient::sendEnter}) {
        try {
            (client.*send)();
            // Reached only when the send returned normally. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const X11Error& error) {
            EXPECT_EQ(error.kind(), X11Error::Kind::missingExtension);
            EXPECT_EQ(std::string(error.what()),
                      "the X server has no XTEST extension: synthetic keys cannot be sent");
        }
    }
}

TEST(X11KeyboardClientErrors, LostConnectionThrowsInsteadOfReportingSuccess) {
    // A connection of its own, since the test destroys it.
    auto connection = std::make_shared<X11Connection>();
    X11KeyboardClient client(connection);
    // Break the connection under the client: close its socket.
    ::shutdown(connection->fileDescriptor(), SHUT_RDWR);
    // xcb notices a dead socket only when it uses it. The flush and the round trip force that, so
    // isBroken is already set before the client sends; the reply is then null, which std::free
    // accepts.
    xcb_flush(connection->get());
    std::free(xcb_get_input_focus_reply(connection->get(), xcb_get_input_focus(connection->get()), nullptr));
    ASSERT_TRUE(connection->isBroken());
    for (auto send : {&X11KeyboardClient::sendPaste, &X11KeyboardClient::sendEnter}) {
        try {
            (client.*send)();
            ADD_FAILURE() << "no error";
        } catch (const X11Error& error) {
            EXPECT_EQ(error.kind(), X11Error::Kind::connectionBroken);
        }
    }
}

} // namespace
} // namespace sorvane
