/*
 * Reads and writes window manager properties over the X connection Qt already holds, so that a
 * popup can choose how it is drawn, which workspaces it appears on and which screen it belongs to.
 * Each public function starts from `toolkitConnection`; a null there means the application is not
 * on X11 and selects that function's fallback. Atoms are looked up anew on each call and no state
 * is kept between calls. Queries block for their reply, and a failed one arrives as a null reply
 * that ends in a fallback value.
 */
#include "platform/linux/popup/X11PanelHints.h"

#include "platform/linux/common/XcbScreen.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace sorvane::popup {

namespace {

// XCB allocates replies with malloc and leaves them to the caller, so they need `free`; the
// default deleter's `delete` would be undefined behaviour.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// The connection is borrowed from Qt and must not be closed here. It is null before the
// application object exists and on platforms other than X11.
xcb_connection_t* toolkitConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The 0 (only_if_exists) makes the server create a missing atom, so XCB_ATOM_NONE here means the
// request failed, not that the name is unknown.
xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

/// Native pixels of the root window to the toolkit's logical coordinates: each screen keeps its
/// origin and is scaled by its device pixel ratio.
QRect toLogical(const QRect& native) {
    // Example: a screen at (1920, 0) of logical size 1280x720 with ratio 2 covers native 2560x1440
    // from the same origin. A native window at (2120, 100) sized 800x600 has its centre inside,
    // and becomes (2020, 50) sized 400x300.
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect logical = screen->geometry();
        const double ratio = screen->devicePixelRatio();
        const QRect nativeScreen(logical.topLeft(), logical.size() * ratio);
        if (nativeScreen.contains(native.center())) {
            const QPoint origin = logical.topLeft();
            const QPointF topLeft = origin + QPointF(native.topLeft() - origin) / ratio;
            return QRectF(topLeft, QSizeF(native.size()) / ratio).toAlignedRect();
        }
    }
    // The centre lies on no screen, so there is no ratio to apply.
    return native;
}

} // namespace

bool translucentWindowsAvailable() {
    xcb_connection_t* connection = toolkitConnection();
    if (!connection) {
        return true;
    }
    int number = 0;
    if (!defaultScreen(connection, &number)) {
        return false;
    }
    // The selection is per screen: number 0 gives _NET_WM_CM_S0.
    const xcb_atom_t selection = atom(connection, "_NET_WM_CM_S" + std::to_string(number));
    if (selection == XCB_ATOM_NONE) {
        return false;
    }
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

void showOnAllWorkspaces(QWidget& window) {
    xcb_connection_t* connection = toolkitConnection();
    if (!connection) {
        return;
    }
    // `winId` creates the native window if there is none yet, so the properties have something to
    // be set on.
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY");
    if (desktop == XCB_ATOM_NONE || state == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE) {
        return;
    }
    const uint32_t all = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
    // The sticky state too: xfwm4 takes "every workspace" alone for a workspace number past its
    // last one and puts the window on the last workspace, where it is never seen.
    std::vector<xcb_atom_t> states;
    Reply<xcb_get_property_reply_t> current(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 64), nullptr));
    // A property that was never set has type None, which leaves the list empty. The value's length
    // is in bytes, hence the division: 8 bytes are two atoms.
    if (current && current->type == XCB_ATOM_ATOM && current->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        states.assign(atoms, atoms + xcb_get_property_value_length(current.get()) / 4);
    }
    if (std::find(states.begin(), states.end(), sticky) == states.end()) {
        states.push_back(sticky);
    }
    // This replaces the whole list, so the states read above must be in it or they would be lost.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(states.size()), states.data());
    // XCB buffers requests and nothing below waits for a reply, so without the flush both changes
    // could stay queued.
    xcb_flush(connection);
}

std::optional<QRect> activeWindowFrame() {
    xcb_connection_t* connection = toolkitConnection();
    xcb_screen_t* screen = connection ? defaultScreen(connection) : nullptr;
    if (!screen) {
        return std::nullopt;
    }
    const xcb_atom_t active = atom(connection, "_NET_ACTIVE_WINDOW");
    if (active == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, screen->root, active, XCB_ATOM_WINDOW, 0, 1), nullptr));
    // Ensures that one whole 32-bit window id is there before it is read.
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4) {
        return std::nullopt;
    }
    const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(property.get()));
    if (window == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    // A window's own x and y are relative to its parent, which is often a window manager's frame,
    // so its corner (0, 0) is translated to the root instead.
    Reply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, screen->root, 0, 0), nullptr));
    if (!geometry || !position) {
        return std::nullopt; // gone meanwhile
    }
    return toLogical(QRect(position->dst_x, position->dst_y, geometry->width, geometry->height));
}

} // namespace sorvane::popup
