#pragma once

#include <optional>
#include <string>

namespace sorvane {

/// What a Wayland session offers Sorvane, concern by concern: learned once at launch (and by the
/// diagnostics) from the compositor's globals, the desktop portals on the session bus and
/// /dev/uinput.
struct WaylandOffers {
    /// The compositor answered on WAYLAND_DISPLAY; `compositorProblem` says why not.
    bool compositorReachable = false;
    std::string compositorProblem;
    /// The desktop from XDG_CURRENT_DESKTOP ("sway", "KDE", "GNOME"); empty when unset.
    std::string desktop;
    /// The virtual keyboard protocol (zwp_virtual_keyboard_manager_v1), with a seat.
    bool virtualKeyboard = false;
    /// The toplevel list (zwlr_foreign_toplevel_manager_v1), with a seat.
    bool foreignToplevels = false;
    /// The clipboard control (zwlr_data_control_manager_v1), with a seat.
    bool dataControl = false;
    /// The RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop).
    bool remoteDesktopPortal = false;
    /// It hands back a restore token, so the user's consent lasts beyond this launch (version 2
    /// and later; version 1, as on GNOME 43, asks at every launch).
    bool remoteDesktopRemembersConsent = true;
    /// The GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts).
    bool globalShortcutsPortal = false;
    /// /dev/uinput opens for writing; `uinputProblem` says why not and how to allow it.
    bool uinputWritable = false;
    std::string uinputProblem;
};

/// How the paste keys reach a native window, best first.
enum class PasteMechanism {
    virtualKeyboard,     ///< the compositor's virtual keyboard protocol (wlroots)
    remoteDesktopPortal, ///< the RemoteDesktop portal, after the user's consent (GNOME, KDE)
    uinput,              ///< a kernel virtual keyboard on /dev/uinput
    none,                ///< nothing: the text stays on the clipboard and the popup offers it
};

/// "virtual-keyboard", "remote-desktop-portal", "uinput", "none".
std::string_view rawValue(PasteMechanism mechanism);

/// The choice for each concern.
struct WaylandChoices {
    PasteMechanism paste = PasteMechanism::none;
    /// Why nothing better was chosen: what each better mechanism lacked. Empty when the best one
    /// is available.
    std::string pasteReason;
    /// The frontmost window comes from the toplevel list; else focus capture reports none.
    bool focusFromToplevels = false;
    /// The native clipboard is set directly (clipboard control); else through XWayland.
    bool clipboardControl = false;
    /// The keys are registered with the GlobalShortcuts portal; else `sorvane toggle` bound in
    /// the desktop's shortcut settings carries them (and the X11 keys reach XWayland windows).
    bool globalShortcuts = false;
};

/// The best mechanism for each concern among `offers`. Pure.
WaylandChoices chooseWaylandMechanisms(const WaylandOffers& offers);

/// The launch log's line: "session wayland desktop=sway windows=xwayland clipboard=data-control
/// keys=toggle-command focus=foreign-toplevel paste=virtual-keyboard" and, when the paste
/// mechanism is not the best, " reason=…". Where the GlobalShortcuts portal is asked for the keys,
/// "keys=pending-global-shortcuts-portal": its answer decides (the session logs "keys=…" then).
/// Pure.
std::string describeChoices(const WaylandOffers& offers, const WaylandChoices& choices);

} // namespace sorvane
