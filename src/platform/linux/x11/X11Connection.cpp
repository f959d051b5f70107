/*
 * Owns one xcb connection and hands its events to the handlers in the order they were read. Events
 * enter pending_ through readOne(), for a dispatch or a look ahead, and through serverTime() while
 * it waits for its own notification; dispatchPending() alone takes them out, from the front. A
 * lost server is noticed at the end of a dispatch or when watching starts, and both end in
 * reportLossOnce().
 */
#include "X11Connection.h"

#include "X11Error.h"
#include "XcbXkb.h"

#include <cstdlib>
#include <utility>
#include <vector>
#include <xcb/xtest.h>

namespace sorvane {

void X11Connection::FreeDeleter::operator()(void* p) const noexcept {
    std::free(p);
}

X11Connection::X11Connection(std::optional<std::string> displayName) {
    if (!displayName || displayName->empty()) {
        const char* env = std::getenv("DISPLAY");
        if (env == nullptr || *env == '\0') {
            throw X11Error(X11Error::Kind::noDisplay, "no X display: DISPLAY is not set");
        }
        displayName = env;
    }
    // Kept in resolved form, so that the clipboard reader can open a second connection to the same
    // display.
    displayName_ = *displayName;
    int screenNumber = 0;
    connection_ = xcb_connect(displayName_.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) {
        // A constructor that throws gets no destructor call, so the connection is closed by hand
        // here and below.
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw X11Error(X11Error::Kind::noDisplay,
                       "no X display: cannot connect to the X server at \"" + displayName_ + "\"");
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Steps to the screen the display name chose: ":0.1" gives screenNumber 1 and one step, ":0"
    // gives none.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw X11Error(X11Error::Kind::noDisplay,
                       "no X display: the server has no screen " + std::to_string(screenNumber));
    }
    root_ = screens.data->root;

    // This reply belongs to xcb's cache and must not be freed, unlike the reply to the
    // use-extension request below.
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection_, &xcb_xkb_id);
    if (xkb != nullptr && xkb->present != 0) {
        auto* reply = xcb_xkb_use_extension_reply(
            connection_, xcb_xkb_use_extension(connection_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
            nullptr);
        if (reply != nullptr && reply->supported != 0) {
            xkbFirstEvent_ = xkb->first_event;
        }
        std::free(reply);
    }
}

X11Connection::~X11Connection() {
    // Ends the watch while the descriptor is still open, so the loop never polls a number that was
    // closed or reused.
    watch_.reset();
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

int X11Connection::fileDescriptor() const noexcept {
    return xcb_get_file_descriptor(connection_);
}

bool X11Connection::isBroken() const noexcept {
    return xcb_connection_has_error(connection_) != 0;
}

bool X11Connection::hasXTest() const {
    // Needed because xcb caches extension data, which may still say present after the server has
    // gone.
    if (isBroken()) {
        return false;
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
    return xtest != nullptr && xtest->present != 0;
}

xcb_atom_t X11Connection::atom(std::string_view name) {
    const std::string key(name);
    if (auto found = atoms_.find(key); found != atoms_.end()) {
        return found->second;
    }
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(key.size()), key.data()),
        nullptr);
    // A failure is not cached, so the next call asks again.
    if (reply == nullptr) {
        return XCB_ATOM_NONE;
    }
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    atoms_.emplace(key, atom);
    return atom;
}

void X11Connection::watch(FileDescriptorWatcher& watcher) {
    if (isBroken()) {
        reportLossOnce();
        return;
    }
    watch_ = watcher.watchReadable(fileDescriptor(), [this] { dispatchPending(); });
}

int X11Connection::addEventHandler(EventHandler handler) {
    const int id = nextHandlerId_++;
    // Shared, so that a handler which removes itself is kept alive by the dispatch's snapshot
    // until it returns.
    handlers_.emplace(id, std::make_shared<EventHandler>(std::move(handler)));
    return id;
}

void X11Connection::removeEventHandler(int id) {
    handlers_.erase(id);
}

void X11Connection::setConnectionLostHandler(std::function<void()> handler) {
    onLost_ = std::move(handler);
}

bool X11Connection::readOne() {
    xcb_generic_event_t* event = xcb_poll_for_event(connection_);
    if (event == nullptr) {
        return false;
    }
    pending_.emplace_back(event);
    return true;
}

const xcb_generic_event_t* X11Connection::peekNextEvent() {
    // Reads the socket only when nothing is queued, so repeated peeks return the same event.
    if (pending_.empty() && !readOne()) {
        return nullptr;
    }
    return pending_.front().get();
}

xcb_timestamp_t X11Connection::serverTime(xcb_window_t window) {
    const xcb_atom_t property = atom("_SORVANE_TIME");
    if (isBroken() || property == XCB_ATOM_NONE) {
        throw X11Error(X11Error::Kind::connectionBroken, "the connection to the X server is lost");
    }
    const xcb_void_cookie_t append = xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window, property,
                                                         XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection_);
    // The notification this append caused carries its request's sequence number; any other
    // event read meanwhile stays in order for the handlers.
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // Events carry only the low 16 bits of the sequence number, hence the cast: request
            // 65541 is matched as 5.
            if (notify->window == window && notify->atom == property &&
                notify->sequence == static_cast<std::uint16_t>(append.sequence)) {
                const xcb_timestamp_t time = notify->time;
                std::free(event);
                return time;
            }
        }
        pending_.emplace_back(event);
    }
    throw X11Error(X11Error::Kind::connectionBroken, "the connection to the X server is lost");
}

void X11Connection::dispatchPending() {
    // A nested call can leave at once, because the outer loop goes on until queue and socket are
    // empty. Running here would hand later events out before the current one is finished.
    if (dispatching_) {
        return;
    }
    dispatching_ = true;
    while (!pending_.empty() || readOne()) {
        // Taken off the queue before the handlers run, so that peekNextEvent() shows the one after
        // it. It is freed at the end of this pass: a handler must not keep the reference.
        EventPtr event = std::move(pending_.front());
        pending_.pop_front();
        // A handler may remove itself or another one: walk a snapshot, skip the removed.
        std::vector<std::pair<int, std::shared_ptr<EventHandler>>> snapshot(handlers_.begin(),
                                                                            handlers_.end());
        // A handler added during this pass is not in the snapshot and first sees the next event.
        for (auto& [id, handler] : snapshot) {
            if (handlers_.count(id) != 0) {
                (*handler)(*event);
            }
        }
    }
    dispatching_ = false;
    if (isBroken()) {
        reportLossOnce();
    }
}

void X11Connection::reportLossOnce() {
    // A dead socket stays readable: stop watching it, so the loop does not spin.
    watch_.reset();
    if (lossReported_) {
        return;
    }
    // Set before the call, so a loss handler that leads back here does not run twice.
    lossReported_ = true;
    if (onLost_) {
        onLost_();
    }
}

void X11Connection::flush() {
    xcb_flush(connection_);
}

int X11Connection::checkedStatus(xcb_void_cookie_t cookie) {
    // Waits for the server's answer, and needs the cookie of a request sent in its checked form.
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        return code;
    }
    // A null error also comes back when the connection was lost, so that is tested before
    // reporting success.
    return isBroken() ? -1 : 0;
}

X11Connection::SyntheticInput::SyntheticInput(X11Connection& connection) : connection_(connection) {
    // Only the outermost guard calls the suspender: two nested ones take the depth through 1, 2,
    // 1, 0, with true at the first step and false at the last.
    if (connection_.syntheticDepth_++ == 0 && connection_.grabSuspender_) {
        connection_.grabSuspender_(true);
    }
}

X11Connection::SyntheticInput::~SyntheticInput() {
    if (--connection_.syntheticDepth_ == 0 && connection_.grabSuspender_) {
        connection_.grabSuspender_(false);
    }
}

} // namespace sorvane
