#pragma once

#include "platform/linux/common/FileDescriptorWatcher.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;

namespace sorvane {

/// The program's own connection to the Wayland compositor (the toolkit's windows run through
/// XWayland and have none): which protocols the compositor offers, the seat, and the event
/// dispatch the protocol clients (virtual keyboard, toplevel list, clipboard control) rely on.
///
/// The application watches the connection on its main loop (`watch`); every readable moment
/// dispatches the events that arrived. A lost connection, or one the compositor ended with a
/// protocol error, is broken from then on: `isBroken` says so and `roundtrip` throws. Main thread.
class WaylandConnection {
public:
    /// One global object the compositor announced.
    struct Global {
        std::uint32_t name = 0;
        std::string interface;
        std::uint32_t version = 0;
    };

    /// Connects to `displayName` (a socket name in XDG_RUNTIME_DIR or an absolute path), or to
    /// $WAYLAND_DISPLAY when absent, and learns the globals in one round trip. Throws
    /// WaylandError(noCompositor) when no compositor is set or reachable.
    explicit WaylandConnection(std::optional<std::string> displayName = std::nullopt);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const noexcept { return display_; }
    /// The first seat the compositor announced; null when it has none.
    wl_seat* seat() const noexcept { return seat_; }
    /// The name connected to, as the user would set WAYLAND_DISPLAY.
    const std::string& displayName() const noexcept { return displayName_; }

    /// The globals announced so far.
    const std::vector<Global>& globals() const noexcept { return globals_; }
    /// Whether the compositor offers `interface` (a protocol interface name).
    bool offers(const std::string& interface) const;
    /// Binds the first global of `interface` at the lower of its version and `maximumVersion`;
    /// null when it is not offered. The caller owns the returned proxy.
    void* bind(const wl_interface& interface, std::uint32_t maximumVersion);
    /// The version a `bind` of `interface` gives; 0 when not offered.
    std::uint32_t boundVersion(const wl_interface& interface, std::uint32_t maximumVersion) const;

    /// Sends the queued requests and waits until the compositor has handled them, dispatching
    /// the events that arrive meanwhile. Throws WaylandError(connectionBroken) when the
    /// connection is broken or breaks.
    void roundtrip();
    /// Sends the queued requests without waiting; false when the connection is broken.
    bool flush();
    /// Reads and dispatches whatever has arrived, without blocking.
    void dispatchPending();
    /// Whether the connection is lost or ended by a protocol error.
    bool isBroken() const;
    /// The compositor's protocol error as a sentence ("zwp_virtual_keyboard_manager_v1 error 0"),
    /// or the system error; empty while the connection is good.
    std::string failure() const;

    /// Dispatches on `watcher` whenever the connection has something to read.
    void watch(FileDescriptorWatcher& watcher);

private:
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version);
    static void onGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::string displayName_;
    std::vector<Global> globals_;
    std::unique_ptr<FileDescriptorWatcher::Watch> watch_;
};

} // namespace sorvane
