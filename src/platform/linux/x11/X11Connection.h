#pragma once

#include "platform/linux/common/FileDescriptorWatcher.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <xcb/xcb.h>

namespace sorvane {

/// The backends' own connection to the X server (separate from the toolkit's): opens the display,
/// says when there is none, and hands the server's events to the parts that asked for them.
///
/// The application watches `fileDescriptor()` on its main loop (`watch`); every readable moment
/// ends in `dispatchPending()`, which hands each event to every handler. When the server goes
/// away, the connection-lost handler runs once, the descriptor is no longer watched and every
/// later request fails at once: nothing spins and nothing blocks. Main thread.
class X11Connection {
public:
    using EventHandler = std::function<void(const xcb_generic_event_t& event)>;

    /// Connects to `displayName`, or to $DISPLAY when absent or empty. Throws X11Error(noDisplay) when no
    /// display is set or the server cannot be reached. Enables the XKB extension when the
    /// server has it.
    explicit X11Connection(std::optional<std::string> displayName = std::nullopt);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const noexcept { return connection_; }
    /// The root window of the default screen.
    xcb_window_t rootWindow() const noexcept { return root_; }
    /// The descriptor to watch for readability.
    int fileDescriptor() const noexcept;
    /// The display this connection was opened on (":0").
    const std::string& displayName() const noexcept { return displayName_; }

    /// Whether the connection to the server is lost (or was never usable).
    bool isBroken() const noexcept;
    /// Whether the server has XKB (version 1.0); it is enabled on this connection when it does.
    bool hasXkb() const noexcept { return xkbFirstEvent_.has_value(); }
    /// The code of the first XKB event, when the server has XKB.
    std::optional<std::uint8_t> xkbFirstEvent() const noexcept { return xkbFirstEvent_; }
    /// Whether the server has the XTEST extension.
    bool hasXTest() const;

    /// The atom of `name` (interned once, then cached); XCB_ATOM_NONE when the request fails.
    xcb_atom_t atom(std::string_view name);

    /// Dispatches on `watcher` whenever the connection has something to read.
    void watch(FileDescriptorWatcher& watcher);
    /// Adds a handler of every event; returns its id for `removeEventHandler`.
    int addEventHandler(EventHandler handler);
    void removeEventHandler(int id);
    /// Called once, on the main thread, when the server goes away.
    void setConnectionLostHandler(std::function<void()> handler);

    /// Reads everything the server has sent and hands it to the handlers, then reports a lost
    /// connection. Also to be called after requests with replies made outside a dispatch: xcb
    /// may have read events from the socket while waiting for a reply, and the descriptor does
    /// not turn readable again for them. Does nothing when called from inside a handler.
    void dispatchPending();
    /// During a dispatch: the event that follows the one being handled, when the server has
    /// already sent it; it is still dispatched in turn. Never blocks.
    const xcb_generic_event_t* peekNextEvent();

    /// Sends what is buffered to the server.
    void flush();

    /// The server's time now, read from the PropertyNotify of a zero-length append to a property
    /// of `window`, which must select PropertyChangeMask. Other events that arrive meanwhile are
    /// kept for the next dispatch. Throws X11Error(connectionBroken) when the server is gone.
    xcb_timestamp_t serverTime(xcb_window_t window);

    /// Marks, for its lifetime, that this program itself is sending key events through XTEST. The
    /// global keys of this connection are let go meanwhile (see `setGrabSuspender`): a passive grab
    /// of ours would otherwise take the key (our Return, while a newer recording runs) instead of
    /// the window; and a key event that still reaches a grab is not the user's. Nestable.
    class SyntheticInput {
    public:
        explicit SyntheticInput(X11Connection& connection);
        ~SyntheticInput();
        SyntheticInput(const SyntheticInput&) = delete;
        SyntheticInput& operator=(const SyntheticInput&) = delete;

    private:
        X11Connection& connection_;
    };
    /// Set by the owner of the global keys (X11HotkeyController, with its suspendGrabs): called
    /// with true when this program starts sending key events (release the grabs) and with false
    /// when it is done (take them again); X11KeyboardClient's keys are sent that way. Empty: none.
    void setGrabSuspender(std::function<void(bool suspend)> suspender) {
        grabSuspender_ = std::move(suspender);
    }
    /// Whether a `SyntheticInput` is in force.
    bool sendingSyntheticInput() const noexcept { return syntheticDepth_ > 0; }

    /// The X error code of a checked request: 0 when it succeeded; -1 when the connection is
    /// broken (a lost server is never reported as success).
    int checkedStatus(xcb_void_cookie_t cookie);

private:
    struct FreeDeleter {
        void operator()(void* p) const noexcept;
    };
    using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;

    bool readOne();
    void reportLossOnce();

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    std::string displayName_;
    std::optional<std::uint8_t> xkbFirstEvent_;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
    std::unique_ptr<FileDescriptorWatcher::Watch> watch_;
    std::map<int, std::shared_ptr<EventHandler>> handlers_;
    int nextHandlerId_ = 1;
    std::function<void()> onLost_;
    bool lossReported_ = false;
    bool dispatching_ = false;
    int syntheticDepth_ = 0;
    std::function<void(bool suspend)> grabSuspender_;
    std::deque<EventPtr> pending_;
};

} // namespace sorvane
