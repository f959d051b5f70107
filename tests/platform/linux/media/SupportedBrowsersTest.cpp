#include "platform/linux/media/SupportedBrowsers.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

struct Recognition {
    const char* busName;
    const char* desktopEntry;
    const char* browser; ///< nullptr: not a supported browser
    const char* displayID;
};

TEST(SupportedBrowsersTest, PlayersAreTakenForTheBrowserTheirEntryOrInstanceNames) {
    const Recognition cases[] = {
        {"org.mpris.MediaPlayer2.chrome.instance4242", "", "Google Chrome", "chrome.instance"},
        {"org.mpris.MediaPlayer2.chrome.instance4242", "google-chrome", "Google Chrome", "google-chrome"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "google-chrome-beta", "Google Chrome Beta",
         "google-chrome-beta"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "google-chrome-unstable", "Google Chrome Unstable",
         "google-chrome-unstable"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "chromium", "Chromium", "chromium"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "", "Chromium", "chromium.instance"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "microsoft-edge", "Microsoft Edge", "microsoft-edge"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "brave-browser", "Brave Browser", "brave-browser"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "vivaldi-stable", "Vivaldi", "vivaldi-stable"},
        {"org.mpris.MediaPlayer2.firefox.instance_1_84", "firefox", "Firefox", "firefox"},
        {"org.mpris.MediaPlayer2.firefox.instance_1_84", "firefox-esr", "Firefox", "firefox-esr"},
        {"org.mpris.MediaPlayer2.firefox.instance_1_84", "", "Firefox", "firefox.instance"},
        // Builds of their own under another name are not among the supported browsers.
        {"org.mpris.MediaPlayer2.firefox.instance_1_84", "librewolf", nullptr, "librewolf"},
        // Electron applications share Chromium's instance names but carry their own entries.
        {"org.mpris.MediaPlayer2.chromium.instance99", "discord", nullptr, "discord"},
        {"org.mpris.MediaPlayer2.rhythmbox", "org.gnome.Rhythmbox3", nullptr, "org.gnome.Rhythmbox3"},
        {"org.mpris.MediaPlayer2.vlc", "", nullptr, "vlc"},
        {"org.mpris.MediaPlayer2.chromiumish", "", nullptr, "chromiumish"},
    };
    for (const Recognition& each : cases) {
        SCOPED_TRACE(std::string(each.busName) + " / " + each.desktopEntry);
        const auto index = supportedBrowserIndex(each.busName, each.desktopEntry);
        if (each.browser == nullptr) {
            EXPECT_FALSE(index.has_value());
        } else {
            ASSERT_TRUE(index.has_value());
            EXPECT_EQ(supportedBrowsers()[*index].name, each.browser);
        }
        EXPECT_EQ(playerDisplayID(each.busName, each.desktopEntry), each.displayID);
    }
}

} // namespace
} // namespace sorvane
