#pragma once

#include "app/platform/ApplicationFocus.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace sorvane {

class WaylandConnection;

/// The frontmost window of a wlroots compositor through its toplevel list
/// (zwlr_foreign_toplevel_manager_v1): the window whose state holds `activated` is the
/// frontmost application, its app id the identifier and its title the name; activating it gives
/// it the seat's keyboard focus again. Wayland says nothing of the element focused inside a
/// window, so there is no focused element to save or restore: the window keeps its own.
/// Main thread.
class ForeignToplevelFocus final : public ApplicationFocus {
public:
    /// Subscribes to the list and learns the current windows in one round trip. Throws
    /// WaylandError(notOffered) when the compositor has no toplevel list or no seat.
    ForeignToplevelFocus(std::shared_ptr<WaylandConnection> connection, std::string ownAppID);
    ~ForeignToplevelFocus() override;
    ForeignToplevelFocus(const ForeignToplevelFocus&) = delete;
    ForeignToplevelFocus& operator=(const ForeignToplevelFocus&) = delete;

    /// The activated window, after a round trip so a focus change just made is seen; absent when
    /// none is activated or the connection is lost.
    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<std::string> ownBundleIdentifier() const override { return ownAppID_; }
    /// Always absent: Wayland does not tell another client's focused element.
    std::optional<FocusedElement> focusedElement() override { return std::nullopt; }
    /// Asks the compositor to activate the window of `application.handle`; false when that window
    /// is closed (or the connection lost).
    bool activate(const RunningApplication& application) override;
    /// False: elements are not reachable (see focusedElement).
    bool focus(const FocusedElement&) override { return false; }

private:
    struct Toplevel {
        std::uint64_t id = 0;
        ForeignToplevelFocus* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        std::string title, pendingTitle;
        std::string appID, pendingAppID;
        bool activated = false, pendingActivated = false;
        /// When it last became activated, to pick one when several say so.
        std::uint64_t activatedOrder = 0;
    };
    struct Listeners;

    std::shared_ptr<WaylandConnection> connection_;
    std::string ownAppID_;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    std::map<std::uint64_t, std::unique_ptr<Toplevel>> toplevels_;
    std::uint64_t nextID_ = 1;
    std::uint64_t activationCounter_ = 0;
};

} // namespace sorvane
