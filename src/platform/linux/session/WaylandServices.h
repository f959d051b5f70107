#pragma once

#include "app/platform/AccessibilityTrust.h"
#include "app/platform/ApplicationFocus.h"
#include "app/platform/Settings.h"
#include "core/delivery/PasteController.h"
#include "core/delivery/PasteShortcut.h"
#include "platform/linux/common/FileDescriptorWatcher.h"
#include "platform/linux/common/KeyChord.h"
#include "platform/linux/common/SessionType.h"
#include "platform/linux/ipc/ToggleProtocol.h"
#include "platform/linux/wayland/WaylandMechanisms.h"

#include <memory>
#include <string>
#include <vector>

namespace sorvane {

class DataControlClipboard;
class ForeignToplevelFocus;
class RemoteDesktopPortal;
class UinputKeyboard;
class WaylandConnection;
class WaylandVirtualKeyboard;

/// The Wayland side of a session: what the compositor and the desktop offer, the mechanism
/// chosen for each concern, and the objects that carry them out, made once at launch and kept.
/// Sorvane's own windows and the X11 clipboard stay on XWayland. Main thread.
struct WaylandServices {
    /// What the session offers; a protocol that failed to be made counts as not offered.
    WaylandOffers offers;
    /// chooseWaylandMechanisms(offers).
    WaylandChoices choices;
    /// Null when no compositor was reachable.
    std::shared_ptr<WaylandConnection> connection;
    /// The paste mechanism chosen: exactly one of these is set, or none.
    std::shared_ptr<WaylandVirtualKeyboard> virtualKeyboard;
    std::shared_ptr<RemoteDesktopPortal> remoteDesktop;
    std::shared_ptr<UinputKeyboard> uinput;
    /// Set when the compositor offers a toplevel list.
    std::shared_ptr<ForeignToplevelFocus> focus;
    /// Set when the compositor offers clipboard control.
    std::shared_ptr<DataControlClipboard> clipboard;

    /// Whether a paste can be sent now (for the RemoteDesktop portal: consent given).
    bool canSendKeys() const;
    /// How the window in front pastes: by its app id (or X11 class, for an XWayland window) in
    /// `terminalClasses`, as on X11; Ctrl+V when the toplevel list is not offered.
    PasteShortcut pasteShortcutForFrontWindow(const std::vector<std::string>& terminalClasses);
    /// The keys of one paste through the chosen mechanism: Ctrl+V, Ctrl+Shift+V for a terminal
    /// (and rxvt-unicode, which has no Alt in the keys sent here), Shift+Insert for xterm.
    /// Without a mechanism, or while the portal has no session, every send throws with the
    /// reason, so a paste is never reported as sent.
    /// `letterV`: the key that types `v` in the session's layout, for the mechanisms that send
    /// key positions (the portal's key codes, /dev/uinput).
    std::unique_ptr<KeyboardClient> makeKeyboardClient(const std::vector<std::string>& terminalClasses,
                                                       std::uint16_t letterV = KeyChord::v);
    /// Why no keys can be sent now; empty when they can.
    std::string whyNoKeys() const;

    /// Whether keys can be sent, with the desktop's consent as it stands.
    struct KeyAccess {
        enum class State {
            ready,       ///< keys can be sent
            pending,     ///< the RemoteDesktop portal has not answered yet
            refused,     ///< the user declined the RemoteDesktop consent
            unavailable, ///< no mechanism, or it failed
        };
        State state = State::unavailable;
        std::string detail; ///< why, for every state but ready
    };
    KeyAccess keyAccess() const;
};

/// The key access as the running instance reports it to `sorvane diagnose` over the toggle socket:
/// "ready", "pending", "refused" or "unavailable", with its detail.
ToggleProtocol::KeyAccessReport keyAccessReportOf(const WaylandServices::KeyAccess& access);

/// Probes the session, chooses and makes the mechanisms (a mechanism that fails to be made, as
/// a compositor that refuses the virtual keyboard, gives way to the next), watches the compositor
/// connection on `watcher`, and writes the choice to the debug log once. When the RemoteDesktop
/// portal is chosen, its consent is asked now (once; the restore token keeps it for later
/// launches), never during a dictation. `ownAppID` names this program's windows in the toplevel
/// list.
std::shared_ptr<WaylandServices> makeWaylandServices(std::shared_ptr<Settings> settings,
                                                     FileDescriptorWatcher& watcher,
                                                     const std::string& ownAppID);

/// Synthetic keys can be sent when the chosen mechanism is ready; asking for the permission asks
/// the RemoteDesktop portal for consent again when that is the mechanism.
class WaylandAccessibilityTrust final : public AccessibilityTrust {
public:
    explicit WaylandAccessibilityTrust(std::shared_ptr<WaylandServices> services)
        : services_(std::move(services)) {}
    bool isProcessTrusted() override { return services_->canSendKeys(); }
    bool isAnswerPending() override {
        return services_->keyAccess().state == WaylandServices::KeyAccess::State::pending;
    }
    void requestTrust() override;

private:
    std::shared_ptr<WaylandServices> services_;
};

/// Focus capture where the compositor tells nothing about windows: there is never a frontmost
/// application, so nothing is restored and no popup is shown for a lost focus.
class NoApplicationFocus final : public ApplicationFocus {
public:
    explicit NoApplicationFocus(std::string ownID) : ownID_(std::move(ownID)) {}
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    std::optional<std::string> ownBundleIdentifier() const override { return ownID_; }
    std::optional<FocusedElement> focusedElement() override { return std::nullopt; }
    bool activate(const RunningApplication&) override { return false; }
    bool focus(const FocusedElement&) override { return false; }

private:
    std::string ownID_;
};

} // namespace sorvane
