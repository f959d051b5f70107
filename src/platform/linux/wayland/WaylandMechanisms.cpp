/*
 * Turns the facts gathered about a session into one mechanism per concern, and those choices into
 * a log line. Focus, clipboard and shortcuts each follow from their own flags, while the paste
 * mechanism is a ranked choice that collects reasons as better ways are passed over. The functions
 * work from their arguments alone and keep no state.
 */
#include "platform/linux/wayland/WaylandMechanisms.h"

#include <vector>

namespace sorvane {

// The view points at a string literal, so it stays valid after the call.
std::string_view rawValue(PasteMechanism mechanism) {
    switch (mechanism) {
    case PasteMechanism::virtualKeyboard:
        return "virtual-keyboard";
    case PasteMechanism::remoteDesktopPortal:
        return "remote-desktop-portal";
    case PasteMechanism::uinput:
        return "uinput";
    case PasteMechanism::none:
        break;
    }
    return "none";
}

WaylandChoices chooseWaylandMechanisms(const WaylandOffers& offers) {
    WaylandChoices choices;
    choices.focusFromToplevels = offers.compositorReachable && offers.foreignToplevels;
    choices.clipboardControl = offers.compositorReachable && offers.dataControl;
    // This comes from a portal on the session bus, so it does not depend on the compositor
    // connection.
    choices.globalShortcuts = offers.globalShortcutsPortal;

    std::vector<std::string> missing;
    if (!offers.compositorReachable) {
        missing.push_back("no compositor connection (" + offers.compositorProblem + ")");
    } else if (offers.virtualKeyboard) {
        choices.paste = PasteMechanism::virtualKeyboard;
        // The best way is available: `pasteReason` stays empty, and `describeChoices` then leaves
        // the reason out.
        return choices;
    } else {
        missing.push_back("the compositor offers no virtual keyboard");
    }
    if (offers.remoteDesktopPortal && !offers.remoteDesktopRemembersConsent && offers.uinputWritable) {
        // A portal that asks at every launch is the lesser way where the user allowed /dev/uinput.
        choices.paste = PasteMechanism::uinput;
        missing.push_back("the RemoteDesktop portal would ask for consent at every launch (version 1: no "
                          "restore token); /dev/uinput is writable");
    } else if (offers.remoteDesktopPortal) {
        choices.paste = PasteMechanism::remoteDesktopPortal;
        if (!offers.remoteDesktopRemembersConsent) {
            missing.push_back("the RemoteDesktop portal asks for consent at every launch (version 1: no "
                              "restore token); allowing /dev/uinput avoids it");
        }
    } else {
        missing.push_back("no RemoteDesktop portal");
        if (offers.uinputWritable) {
            choices.paste = PasteMechanism::uinput;
        } else {
            // Nothing is left to try, so `paste` keeps its default, `none`.
            missing.push_back(offers.uinputProblem.empty() ? "/dev/uinput is not writable"
                                                           : offers.uinputProblem);
        }
    }
    // With a reachable compositor, no portal and a writable /dev/uinput, this gives "the
    // compositor offers no virtual keyboard; no RemoteDesktop portal".
    for (std::size_t index = 0; index < missing.size(); ++index) {
        choices.pasteReason += (index == 0 ? "" : "; ") + missing[index];
    }
    return choices;
}

std::string describeChoices(const WaylandOffers& offers, const WaylandChoices& choices) {
    std::string line =
        "session wayland desktop=" + (offers.desktop.empty() ? std::string("unknown") : offers.desktop);
    line += " windows=xwayland";
    line += choices.clipboardControl ? " clipboard=data-control" : " clipboard=xwayland";
    // Whether the portal binds the keys is known only from its answer, logged then.
    line += choices.globalShortcuts ? " keys=pending-global-shortcuts-portal" : " keys=toggle-command";
    line += choices.focusFromToplevels ? " focus=foreign-toplevel" : " focus=none";
    line += " paste=" + std::string(rawValue(choices.paste));
    if (!choices.pasteReason.empty()) {
        // The reason goes last because it is free text with spaces, which would blur the fields
        // after it.
        line += " reason=" + choices.pasteReason;
    }
    return line;
}

} // namespace sorvane
