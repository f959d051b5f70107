#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

/// A browser whose media players the media pause looks after. Browsers announce each media
/// session on the session bus as an MPRIS player named `org.mpris.MediaPlayer2.<instance>`, and
/// most say which desktop entry they belong to.
struct SupportedBrowser {
    /// The name written in the log ("Google Chrome", "Firefox", ...).
    std::string_view name;
    /// The desktop entry names the browser's players carry (without ".desktop").
    std::span<const std::string_view> desktopEntries;
    /// Bus name instances ("chrome.instance" matches "chrome.instance1234") that belong to this
    /// browser when the player carries no desktop entry; empty when there is none of its own.
    std::span<const std::string_view> instancePrefixes;
    /// The names the browser gives its players ("Identity"), which tell the browsers built on
    /// Chromium apart when a player carries no desktop entry.
    std::span<const std::string_view> identities;
};

/// The supported browsers, in the order the media pause visits them: Google Chrome (stable,
/// beta, unstable), Chromium, Microsoft Edge, Brave, Vivaldi, Firefox (Debian's firefox-esr too).
std::span<const SupportedBrowser> supportedBrowsers();

/// The index in supportedBrowsers() of the browser that owns the player with this bus name
/// ("org.mpris.MediaPlayer2.chromium.instance42"), desktop entry and identity (either may be
/// empty); nullopt for any other program. A known desktop entry decides. Without one, the
/// instance name does, and for the "chromium.instance" names every browser built on Chromium
/// shares, the identity ("Chromium", "Brave", ...): other programs built on Chromium (Electron
/// applications) use the same names with their own entries or identities, and are not browsers.
std::optional<std::size_t> supportedBrowserIndex(std::string_view busName, std::string_view desktopEntry,
                                                 std::string_view identity);

/// How a player is identified when it is the one playing: its desktop entry name, or, when it
/// has none, its bus name's instance without the trailing process number ("chrome.instance").
std::string playerDisplayID(std::string_view busName, std::string_view desktopEntry);

} // namespace sorvane
