/*
 * Works out the outer rectangle of the active window by asking the X server for its size, its
 * position on the root window and its decoration widths. The first two are required and their
 * absence gives no result; missing decorations count as zero.
 */
#include "platform/linux/overlay/ActiveWindowFrame.h"

#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11WindowProperties.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace sorvane {

namespace {

// xcb allocates replies with malloc, so they must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

/// left, right, top, bottom; all 0 when the window manager sets none.
std::array<std::uint32_t, 4> frameExtents(X11Connection& connection, xcb_window_t window) {
    std::array<std::uint32_t, 4> extents{};
    xcb_connection_t* c = connection.get();
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, connection.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4),
        nullptr));
    // The bytes are copied only if they are exactly four 32-bit cardinals (16 bytes); anything
    // else leaves the zeros.
    if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32 &&
        xcb_get_property_value_length(reply.get()) == sizeof extents) {
        std::memcpy(extents.data(), xcb_get_property_value(reply.get()), sizeof extents);
    }
    return extents;
}

} // namespace

std::optional<QRect> activeWindowFrame(X11Connection& connection) {
    const std::optional<xcb_window_t> window = activeWindow(connection);
    if (!window || connection.isBroken()) {
        return std::nullopt;
    }
    xcb_connection_t* c = connection.get();
    // Both requests go out before either reply is awaited, which saves a round trip.
    const auto geometryCookie = xcb_get_geometry(c, *window);
    // The geometry's own x and y are relative to the parent, often the window manager's frame, so
    // the root position is asked for separately.
    const auto originCookie = xcb_translate_coordinates(c, *window, connection.rootWindow(), 0, 0);
    const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    const Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, originCookie, nullptr));
    // Replies may have brought events along; they must not wait for the next readable moment.
    connection.dispatchPending();
    if (!geometry || !origin) {
        return std::nullopt;
    }
    const std::array<std::uint32_t, 4> extents = frameExtents(connection, *window);
    const auto left = static_cast<int>(extents[0]);
    const auto right = static_cast<int>(extents[1]);
    const auto top = static_cast<int>(extents[2]);
    const auto bottom = static_cast<int>(extents[3]);
    // A client area of 800x600 at (100, 130) with extents 1, 1, 30, 1 gives a frame of 802x631 at
    // (99, 100).
    return QRect(origin->dst_x - left, origin->dst_y - top, geometry->width + left + right,
                 geometry->height + top + bottom);
}

} // namespace sorvane
