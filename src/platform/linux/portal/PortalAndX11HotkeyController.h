#pragma once

#include "app/platform/HotkeyController.h"
#include "platform/linux/ipc/ToggleProtocol.h"

#include <memory>

namespace sorvane {

class GlobalShortcutsPortal;
class X11HotkeyController;

/// The X11 keys (they reach XWayland windows, and Fn comes from the kernel everywhere) and, where
/// the desktop offers the GlobalShortcuts portal, the same toggle and conversation keys bound
/// there, which work in every window. The portal is asked once, with the first registration.
class PortalAndX11HotkeyController final : public HotkeyController {
public:
    /// `binding` is kept up to date with the portal's answer, for the diagnostics.
    PortalAndX11HotkeyController(std::shared_ptr<X11HotkeyController> keys, HotkeyPressedCallback onPressed,
                                 std::shared_ptr<ToggleProtocol::HotkeyRegistration> binding);
    ~PortalAndX11HotkeyController() override;

    void registerCommandShiftSpace() override;
    void registerF19Bridge() override;
    void registerConversationModeHotKey() override;
    bool registerFnKey() override;
    void setRecordingActive(bool active) override;

private:
    void bindOnce();

    std::shared_ptr<X11HotkeyController> keys_;
    std::unique_ptr<GlobalShortcutsPortal> portal_;
    std::shared_ptr<ToggleProtocol::HotkeyRegistration> binding_;
    bool asked_ = false;
};

} // namespace sorvane
