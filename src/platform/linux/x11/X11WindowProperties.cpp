#include "X11WindowProperties.h"

#include "X11Connection.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <xcb/res.h>

namespace sorvane {

namespace {

// Replies and errors from xcb are allocated with malloc, so they must be released with free, not
// delete.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

/// The property's bytes; absent when it is not set, has another type, or the window is gone.
/// Errors come back through the reply, never as events, so a vanished window costs nothing.
std::optional<std::string> propertyBytes(X11Connection& connection, xcb_window_t window, xcb_atom_t property,
                                         xcb_atom_t type) {
    if (property == XCB_ATOM_NONE || connection.isBroken()) {
        return std::nullopt;
    }
    xcb_connection_t* c = connection.get();
    xcb_generic_error_t* error = nullptr;
    // The length is counted in 4-byte units, so one call returns at most 4096 * 4 = 16384 bytes;
    // anything beyond that is left out of the result.
    std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), &error));
    std::free(error);
    // For a property of another type the server still sends a reply, naming the actual type but
    // carrying no value, so a non-null reply alone doesn't mean success.
    if (!reply || reply->type == XCB_ATOM_NONE ||
        (type != XCB_GET_PROPERTY_TYPE_ANY && reply->type != type)) {
        return std::nullopt;
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    // Built from a pointer range because the value has no guaranteed terminator and may contain
    // NULs, which windowClass relies on to split its strings.
    return std::string(data, data + length);
}

} // namespace

std::optional<xcb_window_t> activeWindow(X11Connection& connection) {
    const auto bytes = propertyBytes(connection, connection.rootWindow(),
                                     connection.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!bytes || bytes->size() < sizeof(xcb_window_t)) {
        return std::nullopt;
    }
    xcb_window_t window = XCB_WINDOW_NONE;
    // Copied rather than cast, since the string's buffer holds plain bytes; the size check above
    // keeps the read in bounds.
    std::memcpy(&window, bytes->data(), sizeof window);
    if (window == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    return window;
}

std::vector<xcb_window_t> clientWindows(X11Connection& connection) {
    std::vector<xcb_window_t> windows;
    const auto bytes = propertyBytes(connection, connection.rootWindow(), connection.atom("_NET_CLIENT_LIST"),
                                     XCB_ATOM_WINDOW);
    if (!bytes) {
        return windows;
    }
    // Whole ids only: 12 bytes give 3 windows, and a trailing partial id would be dropped by the
    // division.
    windows.resize(bytes->size() / sizeof(xcb_window_t));
    std::memcpy(windows.data(), bytes->data(), windows.size() * sizeof(xcb_window_t));
    return windows;
}

WindowClass windowClass(X11Connection& connection, xcb_window_t window) {
    WindowClass result;
    const auto bytes = propertyBytes(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!bytes) {
        return result;
    }
    // WM_CLASS is two NUL-terminated strings in a row. For
    // "gnome-terminal-server\0Gnome-terminal\0" the first NUL is at 21, the class starts at 22,
    // and its own NUL is cut off below. Without any NUL the whole value becomes the instance name
    // and the class stays absent.
    const std::size_t end = bytes->find('\0');
    const std::string instance = bytes->substr(0, end);
    if (!instance.empty()) {
        result.instanceName = instance;
    }
    if (end != std::string::npos) {
        std::string className = bytes->substr(end + 1);
        if (const auto nul = className.find('\0'); nul != std::string::npos) {
            className.resize(nul);
        }
        if (!className.empty()) {
            result.className = className;
        }
    }
    return result;
}

std::optional<std::string> windowTitle(X11Connection& connection, xcb_window_t window) {
    auto title =
        propertyBytes(connection, window, connection.atom("_NET_WM_NAME"), connection.atom("UTF8_STRING"));
    if (!title || title->empty()) {
        // Any type is accepted because WM_NAME may be stored in different text encodings; the
        // bytes are returned unconverted, so this fallback isn't necessarily UTF-8. An empty
        // _NET_WM_NAME leads here too.
        title = propertyBytes(connection, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    }
    if (!title || title->empty()) {
        return std::nullopt;
    }
    return title;
}

std::optional<std::uint32_t> windowProcessID(X11Connection& connection, xcb_window_t window) {
    const auto bytes = propertyBytes(connection, window, connection.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (!bytes || bytes->size() < sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    std::memcpy(&pid, bytes->data(), sizeof pid);
    // A process ID of 0 counts as not set.
    return pid != 0 ? std::optional<std::uint32_t>(pid) : std::nullopt;
}

std::optional<std::uint32_t> clientProcessID(X11Connection& connection, xcb_window_t resource) {
    if (connection.isBroken() || resource == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    xcb_connection_t* c = connection.get();
    // The returned data belongs to the xcb connection and must not be freed. Presence has to be
    // checked before the query, because xcb shuts down the connection when a request is sent for
    // an extension the server lacks.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (extension == nullptr || extension->present == 0) {
        return std::nullopt;
    }
    const xcb_res_client_id_spec_t spec{resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_res_query_client_ids_reply_t, FreeDeleter> reply(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), &error));
    std::free(error);
    if (!reply) {
        return std::nullopt;
    }
    // Entries vary in length, so they are stepped through with the iterator; the first local PID
    // that is four bytes long and non-zero wins.
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 && it.data->length == 4) {
            const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
            if (pid != 0) {
                return pid;
            }
        }
    }
    return std::nullopt;
}

bool inputMethodServes(X11Connection& connection) {
    if (connection.isBroken()) {
        return false;
    }
    const auto servers =
        propertyBytes(connection, connection.rootWindow(), connection.atom("XIM_SERVERS"), XCB_ATOM_ATOM);
    // Only a non-empty list counts; whether the listed servers still respond isn't checked.
    return servers && !servers->empty();
}

bool windowExists(X11Connection& connection, xcb_window_t window) {
    if (connection.isBroken() || window == XCB_WINDOW_NONE) {
        return false;
    }
    xcb_connection_t* c = connection.get();
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_get_window_attributes_reply_t, FreeDeleter> reply(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error));
    std::free(error);
    // A vanished window yields an error instead of a reply, and so does no reply when the
    // connection fails, so false can mean either.
    return reply != nullptr;
}

bool processHoldsPseudoTerminal(std::uint32_t pid, const std::string& procRoot) {
    const std::filesystem::path folder = std::filesystem::path(procRoot) / std::to_string(pid) / "fd";
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
        // The multiplexer opened as /dev/ptmx (or through a devpts mount's own ptmx).
        if (!linkError && (target == "/dev/ptmx" || target.filename() == "ptmx")) {
            return true;
        }
    }
    return false;
}

} // namespace sorvane
