/*
 * Picks the clipboard, keyboard and timing clients for a paste according to the session: a null
 * `wayland_` means an X11 desktop. The clients are made anew on each request, and the settings are
 * read at that moment. What must last from one paste to the next, the selection owner and the
 * record of which programs watch the clipboard, is held here and shared with the clients. On X11
 * the clients of one paste also share a chord probe, so they should be made together through
 * makePasteClients.
 */
#include "platform/linux/delivery/DesktopTextDelivery.h"

#include "platform/linux/common/KeyChord.h"
#include "platform/linux/delivery/ClipboardWatchers.h"
#include "platform/linux/delivery/EventLoopKeyboardClient.h"
#include "platform/linux/delivery/PasteChordProbe.h"
#include "platform/linux/delivery/X11ClipboardClient.h"
#include "platform/linux/delivery/X11ClipboardRestore.h"
#include "platform/linux/delivery/XWaylandClipboardClient.h"
#include "platform/linux/qt/QtClipboardClient.h"
#include "platform/linux/qt/QtMainLoop.h"
#include "platform/linux/qt/QtPasteTimingClient.h"
#include "platform/linux/session/WaylandServices.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Error.h"
#include "platform/linux/x11/X11KeyboardClient.h"
#include "platform/linux/x11/X11Keymap.h"
#include "platform/linux/x11/X11SelectionOwner.h"

#include <X11/keysym.h>
#include <utility>

namespace sorvane {

// `owner_` is built from the member `connection_`, since the parameter has been moved from by
// then; this relies on `connection_` being declared before `owner_` in the class.
DesktopTextDelivery::DesktopTextDelivery(std::shared_ptr<X11Connection> connection,
                                         std::shared_ptr<QtMainLoop> mainLoop,
                                         std::shared_ptr<Settings> settings,
                                         std::shared_ptr<WaylandServices> wayland)
    : connection_(std::move(connection)), mainLoop_(std::move(mainLoop)), settings_(std::move(settings)),
      wayland_(std::move(wayland)), owner_(std::make_shared<X11SelectionOwner>(connection_)),
      watchers_(std::make_shared<ClipboardWatchers>()) {}

// A configured list replaces the default one and is not added to it.
std::vector<std::string> DesktopTextDelivery::terminalClasses() const {
    if (const std::optional<std::string> configured = settings_->stringValue(terminalClassesSettingKey)) {
        return parseTerminalWindowClasses(*configured);
    }
    return defaultTerminalWindowClasses();
}

// The restore setting is reported with the same default, off, that the clients use, so the two
// must change together.
std::string DesktopTextDelivery::describeMechanisms() const {
    if (wayland_) {
        return "paste as the Wayland session chose it";
    }
    return std::string(
               "paste=xtest clipboard=x11-selection confirmed=window-request chord=window-class-or-pty "
               "restore-clipboard=") +
           (settings_->boolValue(restoreClipboardSettingKey).value_or(false) ? "true" : "false");
}

// Tries three routes in order: the compositor's clipboard control, then XWayland, then plain X11.
// On both Wayland routes the need for the PRIMARY selection is settled here, from the window in
// front at this moment; on X11 it is settled just before the chord.
std::unique_ptr<ClipboardClient> DesktopTextDelivery::makeClipboardClient() {
    if (wayland_ && wayland_->clipboard) {
        // xterm pastes the PRIMARY selection (Shift+Insert): it gets the text as well.
        const bool primary =
            wayland_->pasteShortcutForFrontWindow(terminalClasses()) == PasteShortcut::shiftInsert;
        return wayland_->clipboard->makeClipboardClient(
            [] { return QtClipboardClient().readString(); }, primary,
            settings_->boolValue(restoreClipboardSettingKey).value_or(false));
    }
    if (wayland_) {
        // Through XWayland every request comes from the compositor's bridge: the write waits
        // until the bridge has taken note of the new text.
        const bool primary =
            wayland_->pasteShortcutForFrontWindow(terminalClasses()) == PasteShortcut::shiftInsert;
        return std::make_unique<XWaylandClipboardClient>(connection_, owner_, mainLoop_, primary);
    }
    // This probe belongs to this client alone; makePasteClients passes one that the keyboard
    // shares.
    return makeX11ClipboardClient(std::make_shared<PasteChordProbe>(connection_, terminalClasses()));
}

std::unique_ptr<ClipboardClient>
DesktopTextDelivery::makeX11ClipboardClient(std::shared_ptr<PasteChordProbe> chord) {
    // A null restore object means the user's earlier clipboard is not put back, which is the
    // default. `watchers_` is the shared record, so what one paste learns about a program serves
    // the next.
    return std::make_unique<X11ClipboardClient>(
        connection_, owner_, mainLoop_, std::move(chord), watchers_,
        settings_->boolValue(restoreClipboardSettingKey).value_or(false)
            ? std::make_unique<X11ClipboardRestore>(connection_, owner_)
            : nullptr);
}

// On X11 a keyboard made by itself has no probe, so it is given only the list of terminal classes
// to go by.
std::unique_ptr<KeyboardClient> DesktopTextDelivery::makeKeyboardClient() {
    if (wayland_) {
        return std::make_unique<EventLoopKeyboardClient>(
            wayland_->makeKeyboardClient(terminalClasses(), letterV()), mainLoop_);
    }
    return makeX11KeyboardClient(nullptr);
}

std::unique_ptr<KeyboardClient>
DesktopTextDelivery::makeX11KeyboardClient(std::shared_ptr<PasteChordProbe> chord) {
    X11KeyboardClient::Options options;
    options.terminalWindowClasses = terminalClasses();
    // Shift+Insert pastes PRIMARY in xterm, so that selection must be owned before the keys go
    // out, or older selected text would be pasted. Other chords leave the user's selection alone.
    // The owner is captured by value, so the callback keeps it alive without needing this object.
    options.beforeChord = [owner = owner_](PasteShortcut shortcut) {
        if (shortcut == PasteShortcut::shiftInsert) {
            owner->ownPrimary();
        }
    };
    if (chord) {
        // Capturing the shared pointer keeps the probe alive as long as the callback, whichever
        // client of the paste is destroyed first.
        options.chordForActiveWindow = [chord] { return chord->chord(); };
    }
    return std::make_unique<X11KeyboardClient>(connection_, std::move(options));
}

std::unique_ptr<PasteTimingClient>
DesktopTextDelivery::makePasteTimingClient(const AdaptivePasteEnterDelay& delay) {
    return std::make_unique<QtPasteTimingClient>(delay, mainLoop_);
}

// On X11 this differs from calling the separate makers: those would give the clipboard a probe of
// its own and the keyboard none, so the two could judge the window differently.
TextDelivery::PasteClients DesktopTextDelivery::makePasteClients(const AdaptivePasteEnterDelay& delay) {
    if (wayland_) {
        return {makeClipboardClient(), makeKeyboardClient(), makePasteTimingClient(delay)};
    }
    // One probe for the paste: the keyboard, the terminal rule and the clipboard ask it in turn.
    const auto chord = std::make_shared<PasteChordProbe>(connection_, terminalClasses());
    return {makeX11ClipboardClient(chord), makeX11KeyboardClient(chord), makePasteTimingClient(delay)};
}

// Needed because the Wayland keyboard takes key positions: on Dvorak `v` sits on QWERTY's full
// stop key, and sending KEY_V (47) would type Ctrl+K. The keymap is loaded at each call, so a
// changed layout counts from the next keyboard client.
std::uint16_t DesktopTextDelivery::letterV() const {
    if (connection_->isBroken()) {
        return KeyChord::v;
    }
    try {
        return X11Keymap::load(*connection_).linuxKeyCodeForShortcut(XK_v).value_or(KeyChord::v);
    } catch (const X11Error&) {
        // A failed keymap request must not stop the paste, so the error ends here with the QWERTY
        // position, the same answer as for a broken connection or a layout without `v`.
        return KeyChord::v;
    }
}

} // namespace sorvane
