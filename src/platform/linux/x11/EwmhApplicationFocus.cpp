/*
 * Reads and changes the active window and the input focus over a shared X11 connection. The two
 * queries return window ids as handles, and activate() and focus() take such handles back later,
 * so both first check that the window still exists. Waiting for a reply can make xcb move events
 * from the socket into its own queue, where the descriptor no longer announces them. That is why
 * dispatchPending() runs on each path that has talked to the server, including the early returns.
 */
#include "EwmhApplicationFocus.h"

#include "X11Connection.h"
#include "X11WindowProperties.h"

#include <cstdlib>

namespace sorvane {

namespace {
constexpr std::uint32_t sourceIndicationPager = 2;
} // namespace

EwmhApplicationFocus::EwmhApplicationFocus(std::shared_ptr<X11Connection> connection,
                                           std::optional<std::string> ownWindowClass)
    : connection_(std::move(connection)), ownWindowClass_(std::move(ownWindowClass)) {}

std::optional<RunningApplication> EwmhApplicationFocus::frontmostApplication() {
    const auto window = activeWindow(*connection_);
    if (!window) {
        connection_->dispatchPending();
        return std::nullopt;
    }
    const WindowClass wmClass = windowClass(*connection_, *window);
    RunningApplication application;
    application.handle = *window;
    application.bundleIdentifier = wmClass.className;
    // The title is fetched only when there is no instance name.
    application.localizedName =
        wmClass.instanceName ? wmClass.instanceName : windowTitle(*connection_, *window);
    connection_->dispatchPending();
    return application;
}

std::optional<FocusedElement> EwmhApplicationFocus::focusedElement() {
    if (connection_->isBroken()) {
        return std::nullopt;
    }
    xcb_connection_t* c = connection_->get();
    // The null error pointer makes xcb discard an error, which then shows only as a null reply. A
    // reply is allocated with malloc and must be freed by the caller.
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    connection_->dispatchPending();
    if (reply == nullptr) {
        return std::nullopt;
    }
    const xcb_window_t focus = reply->focus;
    std::free(reply);
    // None, pointer-root and the root window name no particular window that focus() could restore
    // later.
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == connection_->rootWindow()) {
        return std::nullopt;
    }
    return FocusedElement{focus};
}

// True means the request was sent, not that the window manager followed it.
bool EwmhApplicationFocus::activate(const RunningApplication& application) {
    const auto window = static_cast<xcb_window_t>(application.handle);
    if (!windowExists(*connection_, window)) {
        connection_->dispatchPending();
        return false;
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = connection_->atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = sourceIndicationPager;
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_WINDOW_NONE;
    // EWMH wants this message sent to the root window with both substructure masks, which is how
    // the window manager receives it. The window to activate travels inside the message.
    xcb_send_event(connection_->get(), 0, connection_->rootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    connection_->flush();
    connection_->dispatchPending();
    return true;
}

bool EwmhApplicationFocus::focus(const FocusedElement& element) {
    const auto window = static_cast<xcb_window_t>(element.handle);
    if (!windowExists(*connection_, window)) {
        connection_->dispatchPending();
        return false;
    }
    // Checked: a window that vanished or is not viewable any more answers with an error here,
    // not as an event somebody else would have to handle.
    const int status = connection_->checkedStatus(
        xcb_set_input_focus_checked(connection_->get(), XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
    connection_->dispatchPending();
    // The window can vanish between the existence check and the request, so the server's own
    // answer decides.
    return status == 0;
}

} // namespace sorvane
