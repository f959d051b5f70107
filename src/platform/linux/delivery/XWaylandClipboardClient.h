#pragma once

#include "core/delivery/PasteController.h"

#include <chrono>
#include <memory>

namespace sorvane {

class QtMainLoop;
class X11Connection;
class X11SelectionOwner;

/// The clipboard of a Wayland session whose compositor offers no clipboard control (GNOME): the
/// text is held as the CLIPBOARD selection on XWayland, and the compositor's bridge offers it to
/// native windows.
///
/// The bridge learns of a new owner only by asking it for its formats (TARGETS); until that answer
/// came back, native windows are still offered what the clipboard held before, so a paste key
/// that arrives earlier pastes that (or nothing). Writing therefore waits, turning the event loop
/// so the question is answered and holding back the orchestration's tasks, until a request for
/// the new text has been answered, at most `bridgeWait`. Main thread.
class XWaylandClipboardClient final : public ClipboardClient {
public:
    /// The longest wait for the bridge's question after the clipboard was taken.
    static constexpr std::chrono::milliseconds defaultBridgeWait{500};

    /// `primary`: PRIMARY holds the text too (for a window that pastes it with Shift+Insert).
    XWaylandClipboardClient(std::shared_ptr<X11Connection> connection,
                            std::shared_ptr<X11SelectionOwner> owner, std::shared_ptr<QtMainLoop> mainLoop,
                            bool primary, std::chrono::milliseconds bridgeWait = defaultBridgeWait);

    std::optional<std::string> readString() override;
    /// Throws X11Error when the selection could not be taken. A bridge that did not ask in time
    /// is logged, not thrown: the keys then go out as before.
    void writeString(const std::string& text) override;

private:
    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<X11SelectionOwner> owner_;
    std::shared_ptr<QtMainLoop> mainLoop_;
    bool primary_;
    std::chrono::milliseconds bridgeWait_;
};

} // namespace sorvane
