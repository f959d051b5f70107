/*
 * Talks to the X server over the connection Qt already holds, to keep a window on all workspaces,
 * let clicks through its frame, and find panels and a compositing manager. Wishes for a window are
 * written as properties before it is mapped and sent as messages to the root afterwards. The event
 * filter ties this together: it empties the frame's input shape when the window gets a frame or
 * the frame takes input again, and repeats the wishes on mapping. Without an X11 connection
 * nothing is sent and the answers are empty or false.
 */
#include "platform/linux/overlay/X11WindowHints.h"

#include "platform/linux/common/XcbScreen.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace sorvane {

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// The connection stays Qt's and must not be closed here. Null before the application object exists
// or on another platform such as Wayland.
xcb_connection_t* toolkitConnection() {
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Waits for the server, so each call costs a round trip. The 0 makes the server create an unknown
// name, which leaves XCB_ATOM_NONE for a request that failed.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

} // namespace

bool isX11Application() {
    return toolkitConnection() != nullptr;
}

// Meant for a window that is not mapped yet: the window manager reads these properties when it
// takes the window over.
void requestAllWorkspaces(WId window) {
    xcb_connection_t* c = toolkitConnection();
    if (!c || window == 0) {
        return;
    }
    const auto id = static_cast<xcb_window_t>(window);
    const std::uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);

    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(c, "_NET_WM_STATE_STICKY");
    // The state list is read first and written back whole, because replacing the property with the
    // sticky atom alone would lose the states that are there already.
    std::vector<xcb_atom_t> states;
    const Reply<xcb_get_property_reply_t> current(
        xcb_get_property_reply(c, xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (current && current->type == XCB_ATOM_ATOM && current->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        states.assign(atoms, atoms + xcb_get_property_value_length(current.get()) / 4);
    }
    if (std::find(states.begin(), states.end(), sticky) == states.end()) {
        states.push_back(sticky);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    xcb_flush(c);
}

// For a window that is mapped: the window manager then looks after these properties and takes
// changes as client messages sent to the root.
void reassertAllWorkspacesAndAbove(WId window) {
    xcb_connection_t* c = toolkitConnection();
    if (!c || window == 0) {
        return;
    }
    const auto id = static_cast<xcb_window_t>(window);
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    if (!geometry) {
        return;
    }
    // The root comes from the window's own geometry reply, so it fits the window's screen. The two
    // substructure masks route the event to the window manager, which listens with them on the
    // root.
    const auto send = [c, id, root = geometry->root](xcb_atom_t type, std::array<std::uint32_t, 5> data) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = type;
        std::copy(data.begin(), data.end(), message.data.data32);
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    };
    constexpr std::uint32_t add = 1;
    constexpr std::uint32_t sourceApplication = 1;
    send(atom(c, "_NET_WM_DESKTOP"), {0xFFFFFFFF, sourceApplication, 0, 0, 0});
    send(atom(c, "_NET_WM_STATE"),
         {add, atom(c, "_NET_WM_STATE_ABOVE"), atom(c, "_NET_WM_STATE_STICKY"), sourceApplication, 0});
    xcb_flush(c);
}

void passClicksThroughFrame(WId window) {
    xcb_connection_t* c = toolkitConnection();
    if (!c || window == 0) {
        return;
    }
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(window)), nullptr));
    // A parent that is the root means there is no frame, and the root's own input shape must be
    // left alone.
    if (!tree || tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) {
        return;
    }
    // Zero rectangles make the input region empty, so clicks fall to what lies below; only the
    // input kind is set, and the frame is drawn as before.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, tree->parent, 0,
                         0, 0, nullptr);
    xcb_flush(c);
}

class FrameInputWatcher::Filter final : public QAbstractNativeEventFilter {
public:
    explicit Filter(WId window) : window_(static_cast<xcb_window_t>(window)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events that a client sent with SendEvent; without the mask they would
        // not match their type.
        const auto type = event->response_type & 0x7F;
        if (type == XCB_REPARENT_NOTIFY) {
            const auto* reparent = static_cast<const xcb_reparent_notify_event_t*>(message);
            if (reparent->window == window_) {
                passClicksThroughFrame(window_);
                watchFrameShape(reparent->parent);
            }
        } else if (shapeNotify_ != 0 && type == shapeNotify_) {
            // The window manager shapes its frame again as it settles the window (openbox does
            // after the reparent, later under load): a frame that takes input again is emptied
            // again. Emptying it sends this event too, with nothing left to take input.
            const auto* shape = static_cast<const xcb_shape_notify_event_t*>(message);
            // After our own emptying the event has shaped set and extents of 0 × 0, so none of the
            // three tests holds and the exchange ends instead of feeding itself. A shape of 140 ×
            // 60 passes by its width, and shaped 0 means the frame is back to its full default
            // area.
            if (shape->affected_window == frame_ && shape->shape_kind == XCB_SHAPE_SK_INPUT &&
                (shape->extents_width != 0 || shape->extents_height != 0 || shape->shaped == 0)) {
                passClicksThroughFrame(window_);
            }
        } else if (type == XCB_MAP_NOTIFY) {
            const auto* map = static_cast<const xcb_map_notify_event_t*>(message);
            if (map->window == window_) {
                // Repeats the wishes of requestAllWorkspaces in the form that counts for a mapped
                // window, and adds staying above.
                reassertAllWorkspacesAndAbove(window_);
            }
        }
        return false; // the toolkit still handles it
    }

private:
    /// Asks for the shape events of the frame `parent` (nothing for the root).
    void watchFrameShape(xcb_window_t parent) {
        xcb_connection_t* c = toolkitConnection();
        // Cleared first, so that after an early return the events of a former frame no longer
        // match.
        frame_ = XCB_WINDOW_NONE;
        const xcb_query_extension_reply_t* shape = c ? xcb_get_extension_data(c, &xcb_shape_id) : nullptr;
        const xcb_setup_t* setup = c ? xcb_get_setup(c) : nullptr;
        if (!shape || !shape->present || !setup) {
            return;
        }
        for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
            if (screens.data->root == parent) {
                return;
            }
        }
        // The server gives extension events their numbers at run time, so the type is the
        // extension's base plus the offset.
        shapeNotify_ = static_cast<std::uint8_t>(shape->first_event + XCB_SHAPE_NOTIFY);
        frame_ = parent;
        xcb_shape_select_input(c, frame_, 1);
        xcb_flush(c);
    }

    xcb_window_t window_;
    xcb_window_t frame_ = XCB_WINDOW_NONE;
    std::uint8_t shapeNotify_ = 0;
};

FrameInputWatcher::FrameInputWatcher(WId window) {
    if (toolkitConnection() != nullptr && QCoreApplication::instance() != nullptr) {
        filter_ = new Filter(window);
        QCoreApplication::instance()->installNativeEventFilter(filter_);
    }
}

FrameInputWatcher::~FrameInputWatcher() {
    if (filter_ != nullptr) {
        // The application may be gone by now, and then there is nothing to remove the filter from;
        // it is deleted here either way, as Qt does not own it.
        if (QCoreApplication::instance() != nullptr) {
            QCoreApplication::instance()->removeNativeEventFilter(filter_);
        }
        delete filter_;
    }
}

// The result is in the root's pixels and may hold one panel twice, once from its window and once
// from the space it reserves.
std::vector<QRect> panelAreas() {
    xcb_connection_t* c = toolkitConnection();
    const xcb_screen_t* found = c ? defaultScreen(c) : nullptr;
    if (!found) {
        return {};
    }
    const xcb_screen_t& screen = *found;
    const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t dock = atom(c, "_NET_WM_WINDOW_TYPE_DOCK");
    const xcb_atom_t strutPartial = atom(c, "_NET_WM_STRUT_PARTIAL");
    const xcb_atom_t strut = atom(c, "_NET_WM_STRUT");

    // The managed windows, and the root's own children for panels that keep out of the window
    // manager's hands (override-redirect) or are not put into frames.
    std::vector<xcb_window_t> windows;
    const Reply<xcb_get_property_reply_t> clients(xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen.root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096),
        nullptr));
    if (clients && clients->type == XCB_ATOM_WINDOW && clients->format == 32) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(clients.get()));
        windows.assign(ids, ids + xcb_get_property_value_length(clients.get()) / 4);
    }
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, screen.root), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            // A managed window without a frame is in both lists; it is taken once.
            if (std::find(windows.begin(), windows.end(), children[i]) == windows.end()) {
                windows.push_back(children[i]);
            }
        }
    }

    // All questions first, then the answers: a few round trips however many windows there are.
    struct Asked {
        xcb_get_property_cookie_t type, strutPartial, strut;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
    };
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        // A window may vanish before its answers arrive; its replies are then null and it is
        // passed over below.
        asked.push_back({xcb_get_property(c, 0, window, type, XCB_ATOM_ATOM, 0, 16),
                         xcb_get_property(c, 0, window, strutPartial, XCB_ATOM_CARDINAL, 0, 12),
                         xcb_get_property(c, 0, window, strut, XCB_ATOM_CARDINAL, 0, 4),
                         xcb_get_window_attributes(c, window), xcb_get_geometry(c, window),
                         xcb_translate_coordinates(c, window, screen.root, 0, 0)});
    }
    // Gives an empty list for a missing property as well as for one of another type, and the loop
    // below takes both as not set.
    const auto cardinals = [c](xcb_get_property_cookie_t cookie) {
        std::vector<std::uint32_t> values;
        const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
        if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
            values.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
        }
        return values;
    };
    std::vector<QRect> areas;
    const int width = screen.width_in_pixels;
    const int height = screen.height_in_pixels;
    for (const Asked& question : asked) {
        const Reply<xcb_get_property_reply_t> types(xcb_get_property_reply(c, question.type, nullptr));
        bool isDock = false;
        if (types && types->type == XCB_ATOM_ATOM && types->format == 32) {
            const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(types.get()));
            isDock = std::find(data, data + xcb_get_property_value_length(types.get()) / 4, dock) !=
                     data + xcb_get_property_value_length(types.get()) / 4;
        }
        const std::vector<std::uint32_t> partial = cardinals(question.strutPartial);
        const std::vector<std::uint32_t> plain = cardinals(question.strut);
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, question.attributes, nullptr));
        const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, question.geometry, nullptr));
        const Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, question.origin, nullptr));
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // Tested only after all six replies are fetched: leaving earlier would keep the unread
        // ones queued in the connection.
        if (!mapped) {
            continue;
        }
        if (isDock && geometry && origin) {
            // The geometry's own position is relative to the parent, which may be a frame, so the
            // corner translated to the root is used.
            areas.emplace_back(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        }
        if (partial.size() == 12 && partial[3] > 0) {
            // Entry 3 is the height reserved at the bottom, entries 10 and 11 its first and last
            // column. With a height of 1080 and 40 reserved, top is 1040 and the rows are 1040 to
            // 1079, as QRect counts both corners as inside. The min keeps top from going below 0.
            const auto top = static_cast<int>(height - std::min<std::uint32_t>(partial[3], height));
            areas.emplace_back(QPoint(static_cast<int>(partial[10]), top),
                               QPoint(static_cast<int>(partial[11]), height - 1));
        } else if (partial.empty() && plain.size() == 4 && plain[3] > 0) {
            // The older property names no columns, so the strip spans the whole width: 40 reserved
            // of 1080 gives 40 rows from 1040.
            const auto top = static_cast<int>(height - std::min<std::uint32_t>(plain[3], height));
            areas.emplace_back(0, top, width, height - top);
        }
    }
    return areas;
}

bool isCompositingManagerRunning(WId window) {
    xcb_connection_t* c = toolkitConnection();
    if (!c || window == 0) {
        return false;
    }
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(window)), nullptr));
    if (!geometry) {
        return false;
    }
    int screen = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it), ++screen) {
        if (it.data->root == geometry->root) {
            break;
        }
    }
    // A compositing manager announces itself by owning a selection named after its screen,
    // _NET_WM_CM_S0 for the first, which is why the loop above counts up to the screen with the
    // window's root.
    const xcb_atom_t selection = atom(c, "_NET_WM_CM_S" + std::to_string(screen));
    if (selection == XCB_ATOM_NONE) {
        return false;
    }
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

} // namespace sorvane
