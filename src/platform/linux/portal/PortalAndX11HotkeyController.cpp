/*
 * Registers hotkeys with two sources at once: each call goes to the X11 controller, and the toggle
 * and conversation registrations also trigger a single bind request to the desktop portal. The
 * portal's answer arrives later and is written to the shared `binding_` record and the log.
 */
#include "platform/linux/portal/PortalAndX11HotkeyController.h"

#include "app/DebugLog.h"
#include "platform/linux/diagnostics/LinuxDiagnostics.h"
#include "platform/linux/portal/GlobalShortcutsPortal.h"
#include "platform/linux/x11/X11HotkeyController.h"

#include <string>

namespace sorvane {

// Portal presses go to `onPressed`, while releases are dropped by an empty callback. `keys` and
// `binding` must not be null, since both are dereferenced unchecked.
PortalAndX11HotkeyController::PortalAndX11HotkeyController(
    std::shared_ptr<X11HotkeyController> keys, HotkeyPressedCallback onPressed,
    std::shared_ptr<ToggleProtocol::HotkeyRegistration> binding)
    : keys_(std::move(keys)),
      portal_(std::make_unique<GlobalShortcutsPortal>(std::move(onPressed), [](const std::string&) {})),
      binding_(std::move(binding)) {}

PortalAndX11HotkeyController::~PortalAndX11HotkeyController() = default;

void PortalAndX11HotkeyController::registerCommandShiftSpace() {
    keys_->registerCommandShiftSpace();
    bindOnce();
}

// Passed to the X11 keys alone; this registration does not start the portal bind.
void PortalAndX11HotkeyController::registerF19Bridge() {
    keys_->registerF19Bridge();
}

void PortalAndX11HotkeyController::registerConversationModeHotKey() {
    keys_->registerConversationModeHotKey();
    bindOnce();
}

bool PortalAndX11HotkeyController::registerFnKey() {
    return keys_->registerFnKey();
}

void PortalAndX11HotkeyController::setRecordingActive(bool active) {
    keys_->setRecordingActive(active);
}

void PortalAndX11HotkeyController::bindOnce() {
    if (!asked_) {
        // Set before the request and never reset, so a second registration does not ask again,
        // even after a failed bind.
        asked_ = true;
        *binding_ = {std::string(globalShortcutsName), portalBindingPending,
                     "waiting for the desktop's answer"};
        // Captures the shared record rather than `this`, so the callback does not depend on the
        // controller's members.
        portal_->bind([binding = binding_](const GlobalShortcutsPortal::BindResult& result) {
            DebugLog::write(std::string("global shortcuts portal bound=") +
                            (result.bound ? "true" : "false") + " " + result.detail);
            *binding = {std::string(globalShortcutsName), result.bound ? 0 : portalBindingFailed,
                        result.detail};
            // The launch line left the keys to this answer.
            DebugLog::write(result.bound ? "keys=global-shortcuts-portal" : "keys=toggle-command");
            if (!result.bound) {
                // A failed bind is no key: say what works instead.
                DebugLog::write("keys: no global shortcut in native windows; bind 'sorvane toggle' in the "
                                "desktop's shortcut settings ('sorvane bind' says how)");
            }
        });
    }
}

} // namespace sorvane
