/*
 * Settles at launch how a Wayland session sends keys, learns which window is in front and controls
 * the clipboard, and answers later questions from that one shared struct. makeWaylandServices
 * probes the session, derives the choices from the offers and builds an object for each,
 * withdrawing an offer whose object throws. Afterwards makeKeyboardClient hands out clients whose
 * chord is fixed from the window in front at that moment, while canSendKeys, whyNoKeys and
 * keyAccess report the chosen mechanism's current state. The portal's consent comes last in the
 * launch, through a callback, and requestTrust can ask for it again later.
 */
#include "platform/linux/session/WaylandServices.h"

#include "app/DebugLog.h"
#include "platform/linux/portal/RemoteDesktopPortal.h"
#include "platform/linux/uinput/UinputError.h"
#include "platform/linux/uinput/UinputKeyboard.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/ForeignToplevelFocus.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandError.h"
#include "platform/linux/wayland/WaylandProbe.h"
#include "platform/linux/wayland/WaylandVirtualKeyboard.h"

#include <QDBusConnection>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace sorvane {

namespace {

/// How long the launch waits for the portal to restore a session it has a token for.
constexpr std::chrono::milliseconds restoredSessionWait{2000};

/// A keyboard client that sends nothing: every send fails with the reason.
class NoKeysClient final : public KeyboardClient {
public:
    // The reason is stored when the client is made, so the exception describes the state at that
    // moment, not at the moment of the send.
    explicit NoKeysClient(std::string reason) : reason_(std::move(reason)) {}
    void sendPaste() override { throw std::runtime_error(reason_); }
    void sendEnter() override { throw std::runtime_error(reason_); }

private:
    std::string reason_;
};

/// Types the paste chord and Return through one of the mechanisms.
class ChordKeyboardClient final : public KeyboardClient {
public:
    // The caller works out the chord and the terminal flag beforehand and this class only replays
    // them, so a client made for one window does not adapt when another comes to the front.
    ChordKeyboardClient(std::function<void(const KeyChord&)> type, KeyChord pasteChord,
                        std::optional<bool> terminal)
        : type_(std::move(type)), pasteChord_(std::move(pasteChord)), terminal_(terminal) {}
    void sendPaste() override { type_(pasteChord_); }
    void sendEnter() override { type_(KeyChord::returnKey()); }
    // Empty means the window in front is unknown, which differs from false: a window was found and
    // is not classed as a terminal.
    std::optional<bool> targetIsTerminal() override { return terminal_; }

private:
    // Must hold a callable, since calling an empty std::function throws bad_function_call;
    // makeKeyboardClient checks this before it builds the client.
    std::function<void(const KeyChord&)> type_;
    KeyChord pasteChord_;
    std::optional<bool> terminal_;
};

// Only the chords with a letter use letterV; shiftInsert yields left Shift held with Insert
// whatever the layout.
KeyChord chordFor(PasteShortcut shortcut, std::uint16_t letterV) {
    switch (shortcut) {
    case PasteShortcut::controlV:
        return KeyChord::paste(letterV);
    case PasteShortcut::shiftInsert:
    case PasteShortcut::none:
        return {{KeyChord::leftShift}, KeyChord::insert};
    // Both leave the switch for the terminal chord, so controlAltV is sent as the same keys as
    // controlShiftV.
    case PasteShortcut::controlShiftV:
    case PasteShortcut::controlAltV:
        break;
    }
    return KeyChord::terminalPaste(letterV);
}

// Serves as the callback body for the launch request and as the whole callback of requestTrust, so
// both kinds of request leave the same lines in the log.
void logAccess(const RemoteDesktopPortal::AccessResult& result) {
    switch (result.outcome) {
    case RemoteDesktopPortal::AccessResult::Outcome::granted:
        DebugLog::write("remote desktop access granted: " + result.detail);
        return;
    case RemoteDesktopPortal::AccessResult::Outcome::refused:
        DebugLog::write("remote desktop access refused: " + result.detail +
                        "; the text stays on the clipboard, and the next launch asks again");
        return;
    case RemoteDesktopPortal::AccessResult::Outcome::failed:
        DebugLog::write("remote desktop access failed: " + result.detail);
        return;
    }
}

} // namespace

// Looks at the live state as well as the choice, because a mechanism built at launch can be
// unusable later (a broken connection) or become usable later (consent that arrives after the
// launch).
bool WaylandServices::canSendKeys() const {
    switch (choices.paste) {
    case PasteMechanism::virtualKeyboard:
        return virtualKeyboard && connection && !connection->isBroken();
    case PasteMechanism::remoteDesktopPortal:
        return remoteDesktop && remoteDesktop->hasSession();
    case PasteMechanism::uinput:
        // The object exists only if its constructor did not throw, so the pointer alone answers
        // the question.
        return uinput != nullptr;
    case PasteMechanism::none:
        break;
    }
    return false;
}

// Each path past the first check returns a non-empty text, so an empty result means the same as
// canSendKeys() being true.
std::string WaylandServices::whyNoKeys() const {
    if (canSendKeys()) {
        return {};
    }
    switch (choices.paste) {
    case PasteMechanism::virtualKeyboard:
        return "the connection to the Wayland compositor is lost";
    case PasteMechanism::remoteDesktopPortal:
        return "no remote desktop session: the desktop's permission to send keys was not given";
    case PasteMechanism::uinput:
    case PasteMechanism::none:
        break;
    }
    return "no way to send keys in this Wayland session: " + choices.pasteReason;
}

// The order of the checks decides the answer. A usable session wins over everything, and an open
// request is tested before the last result, so a refusal from an earlier request is not reported
// while the user is being asked again.
WaylandServices::KeyAccess WaylandServices::keyAccess() const {
    if (canSendKeys()) {
        return {KeyAccess::State::ready, {}};
    }
    if (choices.paste == PasteMechanism::remoteDesktopPortal && remoteDesktop) {
        if (remoteDesktop->isRequestingAccess()) {
            return {KeyAccess::State::pending,
                    "waiting for the desktop's answer to the remote desktop request"};
        }
        if (const auto last = remoteDesktop->lastAccessResult()) {
            // Only an outcome of refused is reported as the user's decision; a failed request
            // becomes unavailable but keeps the portal's own detail.
            const bool refused = last->outcome == RemoteDesktopPortal::AccessResult::Outcome::refused;
            return {refused ? KeyAccess::State::refused : KeyAccess::State::unavailable, last->detail};
        }
    }
    return {KeyAccess::State::unavailable, whyNoKeys()};
}

// The strings are what the other process receives, so renaming an enumerator must not change them.
// The ready state drops its detail, and the return after the switch covers unavailable.
ToggleProtocol::KeyAccessReport keyAccessReportOf(const WaylandServices::KeyAccess& access) {
    switch (access.state) {
    case WaylandServices::KeyAccess::State::ready:
        return {"ready", {}};
    case WaylandServices::KeyAccess::State::pending:
        return {"pending", access.detail};
    case WaylandServices::KeyAccess::State::refused:
        return {"refused", access.detail};
    case WaylandServices::KeyAccess::State::unavailable:
        break;
    }
    return {"unavailable", access.detail};
}

// No toplevel list and no window in front are separate cases: the first settles on Ctrl+V here,
// the second passes an empty class on and leaves the decision to pasteShortcutForWindowClass.
PasteShortcut WaylandServices::pasteShortcutForFrontWindow(const std::vector<std::string>& terminalClasses) {
    if (!focus) {
        return PasteShortcut::controlV;
    }
    const std::optional<RunningApplication> front = focus->frontmostApplication();
    return pasteShortcutForWindowClass(front ? front->bundleIdentifier : std::nullopt, terminalClasses);
}

std::unique_ptr<KeyboardClient>
WaylandServices::makeKeyboardClient(const std::vector<std::string>& terminalClasses, std::uint16_t letterV) {
    // Stays empty when the chosen mechanism has no object, which the check after the switch relies
    // on.
    std::function<void(const KeyChord&)> type;
    switch (choices.paste) {
    case PasteMechanism::virtualKeyboard:
        if (virtualKeyboard) {
            // The lambda holds its own shared_ptr, so the keyboard lives as long as the client
            // does, even if the services are released first.
            type = [keyboard = virtualKeyboard](const KeyChord& chord) { keyboard->type(chord); };
        }
        letterV = KeyChord::v; // its own keymap is QWERTY's, whatever the user's layout
        break;
    case PasteMechanism::remoteDesktopPortal:
        if (remoteDesktop) {
            type = [portal = remoteDesktop](const KeyChord& chord) { portal->type(chord); };
        }
        break;
    case PasteMechanism::uinput:
        if (uinput) {
            type = [keyboard = uinput](const KeyChord& chord) { keyboard->type(chord); };
        }
        break;
    case PasteMechanism::none:
        break;
    }
    // Here canSendKeys() is false too, because it needs the same object, so whyNoKeys() gives a
    // real reason for the exceptions.
    if (!type) {
        return std::make_unique<NoKeysClient>(whyNoKeys());
    }
    // Without the compositor's window list nothing tells which window has the focus.
    const std::optional<RunningApplication> front = focus ? focus->frontmostApplication() : std::nullopt;
    // Left empty without a front window, so the client can tell "unknown" from "not a terminal".
    std::optional<bool> terminal;
    if (front) {
        terminal = isTerminalWindowClass(front->bundleIdentifier, terminalClasses);
    }
    return std::make_unique<ChordKeyboardClient>(
        std::move(type), chordFor(pasteShortcutForFrontWindow(terminalClasses), letterV), terminal);
}

// Does nothing for the other mechanisms, which have no consent to ask for. It does not wait for
// the answer: the callback logs it, and callers follow the progress through keyAccess().
void WaylandAccessibilityTrust::requestTrust() {
    if (services_->choices.paste == PasteMechanism::remoteDesktopPortal && services_->remoteDesktop) {
        services_->remoteDesktop->requestAccess(logAccess);
    }
}

std::shared_ptr<WaylandServices> makeWaylandServices(std::shared_ptr<Settings> settings,
                                                     FileDescriptorWatcher& watcher,
                                                     const std::string& ownAppID) {
    auto services = std::make_shared<WaylandServices>();
    std::string compositorProblem;
    try {
        // A compositor that cannot be reached does not end the launch: the pointer stays null when
        // the constructor throws, and the error text goes to the probe with it.
        services->connection = std::make_shared<WaylandConnection>();
        services->connection->watch(watcher);
    } catch (const WaylandError& error) {
        compositorProblem = error.what();
    }
    services->offers =
        probeWaylandOffers(services->connection.get(), compositorProblem, QDBusConnection::sessionBus());

    // Each mechanism is made now; one the compositor or the kernel refuses gives way to the next.
    for (;;) {
        // Choosing again from the reduced offers is what moves on to the next mechanism. If the
        // virtual keyboard throws, its offer becomes false and the next pass picks from what is
        // left; the loop ends at the first one built, or at none.
        services->choices = chooseWaylandMechanisms(services->offers);
        try {
            switch (services->choices.paste) {
            case PasteMechanism::virtualKeyboard:
                services->virtualKeyboard = std::make_shared<WaylandVirtualKeyboard>(services->connection);
                break;
            case PasteMechanism::remoteDesktopPortal:
                services->remoteDesktop = std::make_shared<RemoteDesktopPortal>(settings);
                break;
            case PasteMechanism::uinput:
                services->uinput = std::make_shared<UinputKeyboard>();
                break;
            case PasteMechanism::none:
                break;
            }
            // Leaves the for loop, as the switch is already closed; a constructor that throws
            // skips this line and reaches a catch that withdraws the offer.
            break;
        } catch (const WaylandError& error) {
            DebugLog::write(std::string("wayland virtual keyboard unavailable: ") + error.what());
            services->offers.virtualKeyboard = false;
        } catch (const UinputError& error) {
            services->offers.uinputWritable = false;
            services->offers.uinputProblem = error.what();
        }
    }
    // A protocol that fails to be made counts as not offered, so the choices (here, in the log and
    // in the diagnostics) always follow from the offers.
    if (services->choices.focusFromToplevels) {
        // Losing the toplevel list costs only the knowledge of the window in front: focus stays
        // null and pastes fall back to Ctrl+V.
        try {
            services->focus = std::make_shared<ForeignToplevelFocus>(services->connection, ownAppID);
        } catch (const WaylandError& error) {
            DebugLog::write(std::string("wayland toplevel list unavailable: ") + error.what());
            services->offers.foreignToplevels = false;
        }
    }
    if (services->choices.clipboardControl) {
        try {
            services->clipboard = std::make_shared<DataControlClipboard>(services->connection);
        } catch (const WaylandError& error) {
            DebugLog::write(std::string("wayland clipboard control unavailable: ") + error.what());
            services->offers.dataControl = false;
        }
    }
    // Must come before the log line, since either of the two blocks above may have withdrawn an
    // offer.
    services->choices = chooseWaylandMechanisms(services->offers);
    DebugLog::write(describeChoices(services->offers, services->choices));
    if (services->remoteDesktop) {
        // With a stored restore token the desktop answers at once, without a dialog: the launch
        // waits a moment for it, so the first check of the keys finds the session. Without one,
        // the dialog waits for the user, and so does nothing else.
        const bool restoring =
            settings->stringValue(RemoteDesktopPortal::restoreTokenSettingKey).value_or("") != "";
        // Lives on this stack frame, while the callback may run after the function has returned.
        // The callback therefore reaches it through a shared pointer slot that is set to null once
        // the wait is over.
        QEventLoop wait;
        // The answer may come after the wait gave up: it then only logs.
        auto waiting = std::make_shared<QEventLoop*>(restoring ? &wait : nullptr);
        services->remoteDesktop->requestAccess([waiting](const RemoteDesktopPortal::AccessResult& result) {
            logAccess(result);
            if (*waiting != nullptr) {
                (*waiting)->quit();
                *waiting = nullptr;
            }
        });
        // Tests the slot, not `restoring`, because the answer may already have come during
        // requestAccess. The callback's quit() would then have preceded exec(), which would not
        // see it and would run until the timer, the full 2000 ms.
        if (*waiting != nullptr) {
            QTimer::singleShot(restoredSessionWait, &wait, &QEventLoop::quit);
            // User input is held back while the services are still being built; the timer and
            // other events, such as the desktop's reply, are still handled.
            wait.exec(QEventLoop::ExcludeUserInputEvents);
            *waiting = nullptr;
        }
    }
    return services;
}

} // namespace sorvane
