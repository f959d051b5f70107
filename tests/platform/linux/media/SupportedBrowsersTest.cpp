/*
 * Runs a table of media player descriptions through the browser recognition and checks two answers
 * for each row: which supported browser the player is taken for, if there is one, and the ID it is
 * displayed under. The loop hands the bus name, desktop entry and identity to
 * supportedBrowserIndex, and the first two to playerDisplayID. The index is turned into a name
 * through supportedBrowsers(), so the rows do not depend on the order of that list.
 */
#include "platform/linux/media/SupportedBrowsers.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

struct Recognition {
    const char* busName;
    const char* desktopEntry;
    const char* identity;
    const char* browser; ///< nullptr: not a supported browser
    // Expected for unsupported players too. It is the desktop entry where there is one, otherwise
    // the bus name without "org.mpris.MediaPlayer2." and without what follows "instance":
    // chromium.instance20592 gives chromium.instance, firefox.instance_1_84 gives
    // firefox.instance.
    const char* displayID;
};

// With entry and identity both empty, a firefox instance name is still enough for Firefox, while a
// chromium one gives no browser. The identity does not rescue a bus name of another form:
// chromiumish with the identity Chromium is expected to give none.
TEST(SupportedBrowsersTest, PlayersAreTakenForTheBrowserTheirEntryInstanceOrIdentityNames) {
    const Recognition cases[] = {
        {"org.mpris.MediaPlayer2.chrome.instance4242", "", "Google Chrome", "Google Chrome",
         "chrome.instance"},
        {"org.mpris.MediaPlayer2.chrome.instance4242", "google-chrome", "", "Google Chrome", "google-chrome"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "google-chrome-beta", "", "Google Chrome Beta",
         "google-chrome-beta"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "google-chrome-unstable", "", "Google Chrome Unstable",
         "google-chrome-unstable"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "chromium", "Chromium", "Chromium", "chromium"},
        // Debian's Chromium names no desktop entry.
        {"org.mpris.MediaPlayer2.chromium.instance20592", "", "Chromium", "Chromium", "chromium.instance"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "", "Brave", "Brave Browser", "chromium.instance"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "", "Microsoft Edge", "Microsoft Edge",
         "chromium.instance"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "", "Vivaldi", "Vivaldi", "chromium.instance"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "microsoft-edge", "", "Microsoft Edge",
         "microsoft-edge"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "brave-browser", "", "Brave Browser", "brave-browser"},
        {"org.mpris.MediaPlayer2.chromium.instance17", "vivaldi-stable", "", "Vivaldi", "vivaldi-stable"},
        {"org.mpris.MediaPlayer2.firefox.instance_1_84", "firefox", "Mozilla Firefox", "Firefox", "firefox"},
        // Debian's Firefox ESR: "Mozilla firefox-esr", desktop entry firefox-esr.
        {"org.mpris.MediaPlayer2.firefox.instance_1_8", "firefox-esr", "Mozilla firefox-esr", "Firefox",
         "firefox-esr"},
        {"org.mpris.MediaPlayer2.firefox.instance_1_84", "", "", "Firefox", "firefox.instance"},
        // Builds of their own under another name are not among the supported browsers.
        {"org.mpris.MediaPlayer2.firefox.instance_1_84", "librewolf", "LibreWolf", nullptr, "librewolf"},
        // Electron applications share Chromium's instance names but not its entries or names.
        {"org.mpris.MediaPlayer2.chromium.instance99", "discord", "Discord", nullptr, "discord"},
        {"org.mpris.MediaPlayer2.chromium.instance99", "", "Some Music App", nullptr, "chromium.instance"},
        {"org.mpris.MediaPlayer2.chromium.instance99", "", "", nullptr, "chromium.instance"},
        {"org.mpris.MediaPlayer2.rhythmbox", "org.gnome.Rhythmbox3", "Rhythmbox", nullptr,
         "org.gnome.Rhythmbox3"},
        {"org.mpris.MediaPlayer2.vlc", "", "VLC media player", nullptr, "vlc"},
        {"org.mpris.MediaPlayer2.chromiumish", "", "Chromium", nullptr, "chromiumish"},
    };
    for (const Recognition& each : cases) {
        SCOPED_TRACE(std::string(each.busName) + " / " + each.desktopEntry + " / " + each.identity);
        const auto index = supportedBrowserIndex(each.busName, each.desktopEntry, each.identity);
        if (each.browser == nullptr) {
            EXPECT_FALSE(index.has_value());
        } else {
            // Fatal, because the next line dereferences the index; a failure here also ends the
            // loop, so later rows go unchecked.
            ASSERT_TRUE(index.has_value());
            EXPECT_EQ(supportedBrowsers()[*index].name, each.browser);
        }
        EXPECT_EQ(playerDisplayID(each.busName, each.desktopEntry), each.displayID);
    }
}

} // namespace
} // namespace sorvane
