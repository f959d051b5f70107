/*
 * Keeps a live list of the compositor's windows and answers from it which one is active, or asks
 * for one to be activated. Events reach the static callbacks during a round trip or any other
 * dispatch on the shared connection; each window's title, app id and state collect in pending
 * fields until its done event makes them current together. The public calls make a round trip
 * first and only then read the list, so they see what the callbacks have just changed. A window is
 * known outside by a number of its own, not by its protocol handle.
 */
#include "platform/linux/wayland/ForeignToplevelFocus.h"

#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandError.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <cstring>
#include <wayland-client.h>

namespace sorvane {

struct ForeignToplevelFocus::Listeners {
    static void title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        static_cast<Toplevel*>(data)->pendingTitle = title;
    }
    static void appID(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appID) {
        static_cast<Toplevel*>(data)->pendingAppID = appID;
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    // Each event carries the full set of states, so the flag starts at false and a set without the
    // activated value marks the window inactive. An array of 8 bytes holds two values; an empty
    // one skips the loop.
    static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* toplevel = static_cast<Toplevel*>(data);
        toplevel->pendingActivated = false;
        const std::size_t count = states->size / sizeof(std::uint32_t);
        for (std::size_t index = 0; index < count; ++index) {
            std::uint32_t value = 0;
            std::memcpy(&value, static_cast<const char*>(states->data) + index * sizeof(std::uint32_t),
                        sizeof value);
            if (value == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) {
                toplevel->pendingActivated = true;
            }
        }
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* toplevel = static_cast<Toplevel*>(data);
        toplevel->title = toplevel->pendingTitle;
        toplevel->appID = toplevel->pendingAppID;
        // Only a change from inactive to active takes a new number, so this must run before the
        // old flag is overwritten. With the counter at 4, a window becoming active gets 5 and
        // keeps it through later done events while it stays active.
        if (toplevel->pendingActivated && !toplevel->activated) {
            toplevel->activatedOrder = ++toplevel->owner->activationCounter_;
        }
        toplevel->activated = toplevel->pendingActivated;
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* toplevel = static_cast<Toplevel*>(data);
        ForeignToplevelFocus* owner = toplevel->owner;
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        owner->toplevels_.erase(toplevel->id); // `toplevel` is gone from here on
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

    // The entries are positional and must follow the protocol's event order. libwayland keeps the
    // pointer, not a copy, hence the static storage.
    static constexpr zwlr_foreign_toplevel_handle_v1_listener handleListener = {
        title, appID, outputEnter, outputLeave, state, done, closed, parent,
    };

    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<ForeignToplevelFocus*>(data);
        auto entry = std::make_unique<Toplevel>();
        entry->id = self->nextID_++;
        entry->owner = self;
        entry->handle = handle;
        // The listener keeps this raw pointer; moving the unique_ptr into the map leaves the heap
        // object at the same address, so it stays valid until the entry is erased.
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &Listeners::handleListener, entry.get());
        self->toplevels_.emplace(entry->id, std::move(entry));
    }
    static void finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* self = static_cast<ForeignToplevelFocus*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        // Null tells the destructor that the manager is already gone; windows already listed stay
        // in the map.
        self->manager_ = nullptr;
    }

    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener = {toplevel, finished};
};

ForeignToplevelFocus::ForeignToplevelFocus(std::shared_ptr<WaylandConnection> connection,
                                           std::string ownAppID)
    : connection_(std::move(connection)), ownAppID_(std::move(ownAppID)) {
    if (connection_->seat() == nullptr) {
        throw WaylandError(WaylandError::Kind::notOffered, "the Wayland compositor announced no seat");
    }
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        connection_->bind(zwlr_foreign_toplevel_manager_v1_interface, 3));
    if (manager_ == nullptr) {
        throw WaylandError(
            WaylandError::Kind::notOffered,
            "the Wayland compositor offers no toplevel list (zwlr_foreign_toplevel_manager_v1)");
    }
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &Listeners::managerListener, this);
    connection_->roundtrip(); // the windows
    connection_->roundtrip(); // their first states
}

ForeignToplevelFocus::~ForeignToplevelFocus() {
    // On a broken connection no requests are made, and only the local proxies are freed.
    const bool alive = !connection_->isBroken();
    for (auto& [id, toplevel] : toplevels_) {
        if (alive) {
            zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
        } else {
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevel->handle));
        }
    }
    if (manager_ != nullptr) {
        if (alive) {
            zwlr_foreign_toplevel_manager_v1_stop(manager_);
        }
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
    }
    connection_->flush();
}

std::optional<RunningApplication> ForeignToplevelFocus::frontmostApplication() {
    try {
        connection_->roundtrip();
    } catch (const WaylandError&) {
        return std::nullopt;
    }
    const Toplevel* front = nullptr;
    for (const auto& [id, toplevel] : toplevels_) {
        // Several windows may be active at once; of orders 5 and 7, the window with 7 wins.
        if (toplevel->activated && (front == nullptr || toplevel->activatedOrder > front->activatedOrder)) {
            front = toplevel.get();
        }
    }
    if (front == nullptr) {
        return std::nullopt;
    }
    RunningApplication application;
    // Ids count up and are not reused, so the number of a closed window finds nothing in
    // activate() rather than a newer window.
    application.handle = front->id;
    if (!front->appID.empty()) {
        application.bundleIdentifier = front->appID;
    }
    if (!front->title.empty()) {
        application.localizedName = front->title;
    }
    return application;
}

bool ForeignToplevelFocus::activate(const RunningApplication& application) {
    // The list is brought up to date first: a window closed a moment ago is known to be gone.
    try {
        connection_->roundtrip();
    } catch (const WaylandError&) {
        return false;
    }
    const auto found = toplevels_.find(application.handle);
    if (found == toplevels_.end() || connection_->isBroken()) {
        return false;
    }
    zwlr_foreign_toplevel_handle_v1_activate(found->second->handle, connection_->seat());
    connection_->flush();
    // True means the request was made, not that the focus has already moved.
    return true;
}

} // namespace sorvane
