// The settings window in the running tray application, driven with real key events on the test
// display: a key changed by pressing it, a key another program holds refused, a hand-edited
// settings.ini kept, and a window class whose pastes get no Return.

#include "DesktopTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <xcb/xcb.h>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Another program that holds a key chord with a passive grab on the root window.
class OtherGrabber {
public:
    /// `keysym` as the first symbol of a key (a lower-case letter's code is its ASCII code).
    OtherGrabber(xcb_keysym_t keysym, std::uint16_t modifiers) {
        connection_ = xcb_connect(nullptr, nullptr);
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
            connection_,
            xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr);
        if (mapping != nullptr) {
            const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
            for (int i = 0; i < count && keycode_ == 0; ++i) {
                if (symbols[i * mapping->keysyms_per_keycode] == keysym) {
                    keycode_ = static_cast<xcb_keycode_t>(setup->min_keycode + i);
                }
            }
        }
        std::free(mapping);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_generic_error_t* error =
            xcb_request_check(connection_, xcb_grab_key_checked(connection_, 1, root, modifiers, keycode_,
                                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        grabbed_ = keycode_ != 0 && error == nullptr;
        std::free(error);
    }
    ~OtherGrabber() { xcb_disconnect(connection_); }
    OtherGrabber(const OtherGrabber&) = delete;
    OtherGrabber& operator=(const OtherGrabber&) = delete;
    bool grabbed() const { return grabbed_; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_keycode_t keycode_ = 0;
    bool grabbed_ = false;
};

class SettingsWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (harness.process() != nullptr && harness.process()->isRunning()) {
            const std::optional<ProcessResult> result = harness.stop();
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->exitCode, 0);
        }
        EXPECT_THAT(harness.log(), Not(HasSubstr(TrayHarness::canaryKey)));
    }

    std::filesystem::path settingsFile() const {
        return harness.root() / "config" / "Sorvane" / "settings.ini";
    }

    void writeSettings(const std::string& text) const {
        std::filesystem::create_directories(settingsFile().parent_path());
        std::ofstream(settingsFile()) << text;
    }

    /// `sorvane settings`, then the window in front; its id.
    std::string openSettingsWindow() {
        const ProcessResult opened = harness.run({"settings"});
        EXPECT_EQ(opened.exitCode, 0) << opened.err;
        EXPECT_TRUE(harness.waitForLog("settings window shown"));
        const ProcessResult search = runProcess({"xdotool", "search", "--sync", "--name", "Sorvane の設定"});
        std::string window = search.out.substr(0, search.out.find('\n'));
        runProcess({"xdotool", "windowactivate", "--sync", window});
        return window;
    }

    TrayHarness harness;
};

TEST_F(SettingsWindowTest, AKeyPressedInTheWindowWorksAtOnceAndAKeyAnotherProgramHoldsIsRefused) {
    const std::string handWritten = "# my settings\n"
                                    "recording-media-control-enabled=false\n"
                                    "this line is not a setting\n"
                                    "key-conversation=Ctrl+Banana+C\n"
                                    "my-own-key = kept as written\n";
    writeSettings(handWritten);
    ASSERT_TRUE(harness.start()) << harness.log();
    openSettingsWindow();
    EXPECT_TRUE(harness.waitForLog("settings window: settings.ini is not fully readable")) << harness.log();

    // Tab leads into the first key field, which listens for the next chord.
    keys::tap("Tab");
    keys::tap("ctrl+alt+k");
    ASSERT_TRUE(harness.waitForLog("settings key key-toggle=Ctrl+Alt+K")) << harness.log();
    EXPECT_EQ(readText(settingsFile()), handWritten + "key-toggle=Ctrl+Alt+K\n")
        << "only the key's own line is added";

    // The new chord starts a recording; the old one no longer does.
    keys::tap("ctrl+shift+space");
    keys::tap("ctrl+alt+k");
    ASSERT_TRUE(harness.waitForLog("startRecording ok")) << harness.log();
    EXPECT_EQ(harness.countInLog("startRecording ok"), 1u) << harness.log();
    keys::tap("ctrl+alt+k"); // stops it
    ASSERT_TRUE(harness.waitForLog("finishRecording")) << harness.log();

    // A chord another program holds: refused with its grab status, nothing saved, the key stays.
    OtherGrabber other('m', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
    ASSERT_TRUE(other.grabbed());
    keys::tap("Escape"); // closes the window; a new one opens
    openSettingsWindow();
    keys::tap("Tab");
    keys::tap("ctrl+alt+m");
    ASSERT_TRUE(harness.waitForLog("settings key refused key-toggle=Ctrl+Alt+M status=10")) << harness.log();
    EXPECT_EQ(readText(settingsFile()), handWritten + "key-toggle=Ctrl+Alt+K\n");
    keys::tap("ctrl+alt+k");
    EXPECT_TRUE(harness.waitForLog("startRecording ok", 15s, 2)) << harness.log();
    keys::tap("ctrl+alt+k");
    ASSERT_TRUE(harness.waitForLog("finishRecording", 15s, 2)) << harness.log();
}

TEST_F(SettingsWindowTest, AListedWindowClassGetsThePasteWithoutReturn) {
    writeSettings("no-return-window-classes=Slack, SorvaneChat\n");
    auto chat = harness.openWindow("SorvaneChat");
    ASSERT_TRUE(harness.start()) << harness.log();
    keys::tap("ctrl+shift+space");
    ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s)) << harness.log();
    SpeechPlayback speech;
    speech.finish();
    keys::tap("ctrl+shift+space");
    ASSERT_TRUE(chat->waitForText(TrayHarness::cleanedTranscript)) << chat->text() << harness.log();
    ASSERT_TRUE(harness.waitForLog("paste command sent")) << harness.log();
    EXPECT_TRUE(harness.countInLog("paste enter skipped for a listed window class=SorvaneChat") == 1u);
    EXPECT_EQ(chat->text(), TrayHarness::cleanedTranscript) << "no Return";
    const std::vector<std::string> keysSeen = chat->keys();
    EXPECT_EQ(std::count(keysSeen.begin(), keysSeen.end(), "Return"), 0);
}

} // namespace
} // namespace sorvane::test
