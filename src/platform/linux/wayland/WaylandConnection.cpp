/*
 * Opens the compositor's socket, records the globals announced on it and binds them for the
 * protocol clients. Construction ends with a round trip, so the globals and the seat are known
 * before the first `bind`. Events reach their listeners inside `roundtrip`, which blocks, or
 * inside `dispatchPending`, which the watcher calls. Either one runs the callbacks of whichever
 * client has events waiting, so a client's state can change during the call.
 */
#include "platform/linux/wayland/WaylandConnection.h"

#include "platform/linux/wayland/WaylandError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <wayland-client.h>

namespace sorvane {

WaylandConnection::WaylandConnection(std::optional<std::string> displayName) {
    if (!displayName || displayName->empty()) {
        const char* fromEnvironment = std::getenv("WAYLAND_DISPLAY");
        if (fromEnvironment == nullptr || *fromEnvironment == '\0') {
            throw WaylandError(WaylandError::Kind::noCompositor,
                               "WAYLAND_DISPLAY is not set: no Wayland compositor to talk to");
        }
        displayName = fromEnvironment;
    }
    displayName_ = *displayName;
    display_ = wl_display_connect(displayName_.c_str());
    if (display_ == nullptr) {
        throw WaylandError(WaylandError::Kind::noCompositor, "cannot connect to the Wayland compositor at " +
                                                                 displayName_ + ": " + std::strerror(errno));
    }
    // libwayland keeps the pointer and does not copy the table, so the listener must outlive the
    // registry; static storage ensures that.
    static const wl_registry_listener listener = {&WaylandConnection::onGlobal,
                                                  &WaylandConnection::onGlobalRemove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(display_) < 0) {
        // A throwing constructor runs no destructor, so the display is closed here. The reason is
        // read first, since `failure` needs the open display.
        const std::string reason = failure();
        wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
        throw WaylandError(WaylandError::Kind::noCompositor,
                           "the Wayland compositor at " + displayName_ + " did not answer: " + reason);
    }
}

WaylandConnection::~WaylandConnection() {
    // Stopped first, so that no readable event calls `dispatchPending` on a display being torn
    // down. The proxies must go before the disconnect.
    watch_.reset();
    if (seat_ != nullptr) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
    }
    wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

void WaylandConnection::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                                 std::uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    self->globals_.push_back({name, interface, version});
    if (self->seat_ == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
}

void WaylandConnection::onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<WaylandConnection*>(data);
    std::erase_if(self->globals_, [name](const Global& global) { return global.name == name; });
}

bool WaylandConnection::offers(const std::string& interface) const {
    return std::any_of(globals_.begin(), globals_.end(),
                       [&](const Global& global) { return global.interface == interface; });
}

std::uint32_t WaylandConnection::boundVersion(const wl_interface& interface,
                                              std::uint32_t maximumVersion) const {
    for (const Global& global : globals_) {
        if (global.interface == interface.name) {
            // Binding above the announced version is a protocol error, and the generated code
            // knows nothing above its own. With a global at 4, a maximum of 3 and an interface at
            // 5, the result is 3.
            return std::min({global.version, maximumVersion, static_cast<std::uint32_t>(interface.version)});
        }
    }
    return 0;
}

void* WaylandConnection::bind(const wl_interface& interface, std::uint32_t maximumVersion) {
    for (const Global& global : globals_) {
        if (global.interface == interface.name) {
            // The request is only queued: an error from the compositor shows up at a later round
            // trip or dispatch, not as null here.
            return wl_registry_bind(registry_, global.name, &interface,
                                    boundVersion(interface, maximumVersion));
        }
    }
    return nullptr;
}

void WaylandConnection::roundtrip() {
    if (isBroken() || wl_display_roundtrip(display_) < 0) {
        throw WaylandError(WaylandError::Kind::connectionBroken,
                           "the connection to the Wayland compositor is lost: " + failure());
    }
}

bool WaylandConnection::flush() {
    if (isBroken()) {
        return false;
    }
    // EAGAIN only means the socket is full for now; the rest goes with the next flush.
    return wl_display_flush(display_) >= 0 || errno == EAGAIN;
}

void WaylandConnection::dispatchPending() {
    if (isBroken()) {
        watch_.reset(); // a broken connection stays readable: stop hearing it
        return;
    }
    // The usual reading protocol of a client with its own loop: events already queued first,
    // then what the socket holds, without ever blocking.
    while (wl_display_prepare_read(display_) != 0) {
        wl_display_dispatch_pending(display_);
    }
    wl_display_flush(display_);
    pollfd socket{wl_display_get_fd(display_), POLLIN, 0};
    // A timeout of 0 makes the poll return at once. Each successful prepare_read must be matched
    // by one read or one cancel, or another thread's read would wait for it.
    if (::poll(&socket, 1, 0) > 0) {
        wl_display_read_events(display_);
    } else {
        wl_display_cancel_read(display_);
    }
    // Reading only sorts the events into their queues; the listeners run here.
    wl_display_dispatch_pending(display_);
    if (isBroken()) {
        watch_.reset();
    }
}

bool WaylandConnection::isBroken() const {
    // libwayland keeps a fatal error for the life of the display, so true never turns back to
    // false.
    return wl_display_get_error(display_) != 0;
}

std::string WaylandConnection::failure() const {
    const int error = wl_display_get_error(display_);
    if (error == 0) {
        return {};
    }
    // The code has a meaning only together with its interface, so both are given, as in "protocol
    // error 0 on wl_seat". The interface can come back null when the object is not known.
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
        return std::string("protocol error ") + std::to_string(code) + " on " +
               (interface != nullptr ? interface->name : "an unknown object");
    }
    return std::strerror(error);
}

void WaylandConnection::watch(FileDescriptorWatcher& watcher) {
    // The callback holds a bare `this`, so the watch is kept as a member that the destructor can
    // end in time. A second call replaces the earlier watch.
    watch_ = watcher.watchReadable(wl_display_get_fd(display_), [this] { dispatchPending(); });
}

} // namespace sorvane
