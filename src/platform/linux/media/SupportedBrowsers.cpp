/*
 * Maps an MPRIS player to a row of a fixed browser table, working from the most specific clue to
 * the least. A desktop entry settles the answer alone. Without one, the bus name is cut down to
 * its instance and compared by prefix, with the identity as tie-breaker where several browsers
 * share a prefix. The same instance also yields a display ID for players that carry no entry.
 * Nothing here keeps state, so calls may come in any order.
 */
#include "platform/linux/media/SupportedBrowsers.h"

#include <array>

namespace sorvane {

namespace {

constexpr std::string_view playerBusPrefix = "org.mpris.MediaPlayer2.";

constexpr std::array<std::string_view, 1> chromeEntries{"google-chrome"};
constexpr std::array<std::string_view, 1> chromeBetaEntries{"google-chrome-beta"};
// Beta and unstable have entry names but no instance prefixes or identities in the table, so only
// a desktop entry can select them.
constexpr std::array<std::string_view, 1> chromeUnstableEntries{"google-chrome-unstable"};
constexpr std::array<std::string_view, 2> chromiumEntries{"chromium", "chromium-browser"};
constexpr std::array<std::string_view, 3> edgeEntries{"microsoft-edge", "microsoft-edge-beta",
                                                      "microsoft-edge-dev"};
constexpr std::array<std::string_view, 2> braveEntries{"brave-browser", "com.brave.Browser"};
constexpr std::array<std::string_view, 2> vivaldiEntries{"vivaldi-stable", "vivaldi"};
constexpr std::array<std::string_view, 3> firefoxEntries{"firefox", "firefox-esr", "org.mozilla.firefox"};

constexpr std::array<std::string_view, 1> chromeInstances{"chrome.instance"};
constexpr std::array<std::string_view, 1> chromiumInstances{"chromium.instance"};
constexpr std::array<std::string_view, 1> firefoxInstances{"firefox.instance"};

constexpr std::array<std::string_view, 1> chromeIdentities{"Google Chrome"};
constexpr std::array<std::string_view, 1> chromiumIdentities{"Chromium"};
constexpr std::array<std::string_view, 1> edgeIdentities{"Microsoft Edge"};
constexpr std::array<std::string_view, 2> braveIdentities{"Brave", "Brave Browser"};
constexpr std::array<std::string_view, 1> vivaldiIdentities{"Vivaldi"};

/// The instance name of every browser built on Chromium (Google Chrome has one of its own).
constexpr std::string_view sharedChromiumInstance = "chromium.instance";

// The spans point into the constant arrays above, which live as long as the program. A row's
// position is the index supportedBrowserIndex() returns, so reordering rows changes what a stored
// index means.
constexpr std::array<SupportedBrowser, 8> browsers{{
    {"Google Chrome", chromeEntries, chromeInstances, chromeIdentities},
    {"Google Chrome Beta", chromeBetaEntries, {}, {}},
    {"Google Chrome Unstable", chromeUnstableEntries, {}, {}},
    {"Chromium", chromiumEntries, chromiumInstances, chromiumIdentities},
    {"Microsoft Edge", edgeEntries, {}, edgeIdentities},
    {"Brave Browser", braveEntries, {}, braveIdentities},
    {"Vivaldi", vivaldiEntries, {}, vivaldiIdentities},
    {"Firefox", firefoxEntries, firefoxInstances, {}},
}};

std::string_view instanceOf(std::string_view busName) {
    // A name without the prefix passes through unchanged. The result is a view into the caller's
    // string, not a copy.
    if (busName.starts_with(playerBusPrefix)) {
        busName.remove_prefix(playerBusPrefix.size());
    }
    return busName;
}

} // namespace

std::span<const SupportedBrowser> supportedBrowsers() {
    return browsers;
}

std::optional<std::size_t> supportedBrowserIndex(std::string_view busName, std::string_view desktopEntry,
                                                 std::string_view identity) {
    if (!desktopEntry.empty()) {
        for (std::size_t index = 0; index < browsers.size(); ++index) {
            for (std::string_view entry : browsers[index].desktopEntries) {
                if (entry == desktopEntry) {
                    return index;
                }
            }
        }
        // An unknown entry ends the search even if the bus name or identity would match a browser.
        return std::nullopt;
    }
    const std::string_view instance = instanceOf(busName);
    if (instance.starts_with(sharedChromiumInstance)) {
        for (std::size_t index = 0; index < browsers.size(); ++index) {
            for (std::string_view name : browsers[index].identities) {
                // The match is exact and case-sensitive, and an empty identity matches no row.
                if (name == identity) {
                    return index;
                }
            }
        }
        return std::nullopt;
    }
    // Only names outside the shared Chromium prefix get this far: "firefox.instance_1_234" starts
    // with "firefox.instance" and gives the Firefox row.
    for (std::size_t index = 0; index < browsers.size(); ++index) {
        for (std::string_view prefix : browsers[index].instancePrefixes) {
            if (instance.starts_with(prefix)) {
                return index;
            }
        }
    }
    return std::nullopt;
}

std::string playerDisplayID(std::string_view busName, std::string_view desktopEntry) {
    if (!desktopEntry.empty()) {
        return std::string(desktopEntry);
    }
    std::string_view instance = instanceOf(busName);
    // Cuts the trailing run of digits and underscores: in "firefox.instance_1_234" the last other
    // character is at index 15, so 16 characters remain, "firefox.instance". A name made only of
    // such characters gives an empty string.
    const std::size_t end = instance.find_last_not_of("0123456789_");
    return std::string(instance.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

} // namespace sorvane
