#pragma once

#include "app/platform/Settings.h"
#include "app/platform/TextDelivery.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvane {

class ClipboardWatchers;
class QtMainLoop;
class WaylandServices;
class X11Connection;
class X11SelectionOwner;

/// Which mechanism hands the text to the focused window, and the clients of each paste. On an X11
/// desktop: the clipboard on the backends' X connection with the paste confirmed
/// (X11ClipboardClient), keys through XTest, one chord probe for the paste, and the wait before
/// Return on the event loop. In a Wayland session the keys go through the mechanism chosen for it,
/// and the clipboard through the compositor's clipboard control where it offers one, else through
/// XWayland (XWaylandClipboardClient). Main thread.
class DesktopTextDelivery final : public TextDelivery {
public:
    DesktopTextDelivery(std::shared_ptr<X11Connection> connection, std::shared_ptr<QtMainLoop> mainLoop,
                        std::shared_ptr<Settings> settings, std::shared_ptr<WaylandServices> wayland);

    std::unique_ptr<ClipboardClient> makeClipboardClient() override;
    std::unique_ptr<KeyboardClient> makeKeyboardClient() override;
    std::unique_ptr<PasteTimingClient> makePasteTimingClient(const AdaptivePasteEnterDelay& delay) override;
    PasteClients makePasteClients(const AdaptivePasteEnterDelay& delay) override;

    /// The mechanisms, for the launch's log line on X11 ("paste=xtest clipboard=x11-selection
    /// confirmed=window-request ...").
    std::string describeMechanisms() const;

    static constexpr const char* terminalClassesSettingKey = "terminal-window-classes";
    static constexpr const char* restoreClipboardSettingKey = "restore-clipboard";

private:
    std::vector<std::string> terminalClasses() const;
    std::unique_ptr<ClipboardClient> makeX11ClipboardClient(std::shared_ptr<class PasteChordProbe> chord);
    std::unique_ptr<KeyboardClient> makeX11KeyboardClient(std::shared_ptr<class PasteChordProbe> chord);
    /// The key that types `v` in the session's layout, from XWayland's keymap (which mirrors the
    /// session's); KEY_V when it cannot be told.
    std::uint16_t letterV() const;

    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<QtMainLoop> mainLoop_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<WaylandServices> wayland_;
    std::shared_ptr<X11SelectionOwner> owner_;
    std::shared_ptr<ClipboardWatchers> watchers_;
};

} // namespace sorvane
