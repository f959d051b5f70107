#include "X11ClipboardSnapshot.h"

#include "core/util/SecureClear.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <poll.h>
#include <unordered_map>
#include <unordered_set>
#include <xcb/xcb.h>

namespace sorvane {

namespace {

struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};
// Owns a reply or event that xcb allocated with malloc, so that each return path frees it.
template <typename T> using Reply = std::unique_ptr<T, Free>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

using Clock = std::chrono::steady_clock;

/// One read of the CLIPBOARD on its own connection and window.
class Session {
public:
    // The deadline is set once and not renewed for each format: with 1000 ms, a first format that
    // took 700 leaves 300 for the waits of all the others.
    Session(xcb_connection_t* c, const clipboard_snapshot::Limits& limits)
        : c_(c), limits_(limits), budget_(limits), deadline_(Clock::now() + limits.time) {}

    bool open() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        if (screen == nullptr) {
            return false;
        }
        window_ = xcb_generate_id(c_);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // An unmapped input-only window is enough to be the requestor. It selects property changes
        // from the start because INCR pieces are announced through them; SelectionNotify needs no
        // mask.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        clipboard_ = atom("CLIPBOARD");
        property_ = atom("_SORVANE_CLIPBOARD_SAVE");
        incr_ = atom("INCR");
        targets_ = atom("TARGETS");
        return clipboard_ != XCB_ATOM_NONE && property_ != XCB_ATOM_NONE;
    }

    xcb_window_t owner() {
        Reply<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
        return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    }

    /// The answer of the owner for `target`; nullopt when it refused. Sets `failure` (and returns
    /// nullopt) when the read could not be finished.
    std::optional<ClipboardFormat> convert(xcb_atom_t target, const std::string& name) {
        xcb_convert_selection(c_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        std::optional<xcb_atom_t> answered;
        if (!waitFor([&](const xcb_generic_event_t& event) {
                if ((event.response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
                    return false;
                }
                const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
                if (notify.requestor != window_ || notify.selection != clipboard_ ||
                    notify.target != target) {
                    return false;
                }
                answered = notify.property;
                return true;
            })) {
            return std::nullopt;
        }
        if (*answered == XCB_ATOM_NONE) {
            return std::nullopt; // refused
        }
        ClipboardFormat format;
        format.target = name;
        // A format not read whole is dropped, its bytes overwritten.
        const auto drop = [&format] {
            secureClear(format.bytes);
            return std::nullopt;
        };
        xcb_atom_t type = XCB_ATOM_NONE;
        if (!take(format, type)) {
            return drop();
        }
        if (type == incr_ && incr_ != XCB_ATOM_NONE) {
            // Deleting the INCR property (done by the read) asks for the first piece; each piece is
            // read and deleted in turn, until an empty one ends the transfer.
            format.bytes.clear();
            for (;;) {
                if (!waitFor([&](const xcb_generic_event_t& event) {
                        if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
                            return false;
                        }
                        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
                        return notify.window == window_ && notify.atom == property_ &&
                               notify.state == XCB_PROPERTY_NEW_VALUE;
                    })) {
                    return drop();
                }
                const std::size_t before = format.bytes.size();
                if (!take(format, type, true)) {
                    return drop();
                }
                if (format.bytes.size() == before) {
                    break;
                }
            }
        }
        format.type = atomName(type);
        return format;
    }

    /// One target the owner listed: its name and atom.
    struct Target {
        std::string name;
        xcb_atom_t atom;
    };

    /// The targets the owner lists, each once, in its order; empty with the failure set when
    /// the owner lists more than the bound or the names did not come in time.
    std::vector<Target> offeredTargets() {
        const std::optional<ClipboardFormat> answer = convert(targets_, "TARGETS");
        std::vector<Target> targets;
        if (!answer || answer->format != 32) {
            return targets;
        }
        const std::size_t count = answer->bytes.size() / 4;
        if (count > limits_.targets) {
            failure_ = "the owner lists " + std::to_string(count) + " formats, more than the bound of " +
                       std::to_string(limits_.targets);
            return targets;
        }
        std::vector<xcb_atom_t> atoms;
        std::unordered_set<xcb_atom_t> seen;
        for (std::size_t i = 0; i < count; ++i) {
            xcb_atom_t value = XCB_ATOM_NONE;
            std::copy_n(answer->bytes.data() + i * 4, 4, reinterpret_cast<char*>(&value));
            if (value != XCB_ATOM_NONE && seen.insert(value).second) {
                atoms.push_back(value);
            }
        }
        std::vector<xcb_get_atom_name_cookie_t> cookies;
        cookies.reserve(atoms.size());
        for (const xcb_atom_t value : atoms) {
            cookies.push_back(xcb_get_atom_name(c_, value));
        }
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (expired()) {
                for (std::size_t rest = i; rest < cookies.size(); ++rest) {
                    xcb_discard_reply(c_, cookies[rest].sequence);
                }
                targets.clear();
                return targets;
            }
            Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, cookies[i], nullptr));
            if (reply) {
                targets.push_back(
                    {std::string(xcb_get_atom_name_name(reply.get()),
                                 static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))),
                     atoms[i]});
            }
        }
        return targets;
    }

    /// Whether the time is up; sets the failure then.
    bool expired() {
        if (Clock::now() < deadline_) {
            return false;
        }
        failure_ = "the owner did not answer within " + std::to_string(limits_.time.count()) + " ms";
        return true;
    }

    xcb_atom_t atom(const std::string& name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    const std::string& failure() const { return failure_; }
    const clipboard_snapshot::Budget& budget() const { return budget_; }

private:
    std::string atomName(xcb_atom_t atom) {
        Reply<xcb_get_atom_name_reply_t> reply(
            xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
        if (!reply) {
            return {};
        }
        return std::string(xcb_get_atom_name_name(reply.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    }

    /// Reads and deletes the property, appending its data to `format` (a piece of an INCR
    /// transfer when `piece`); false with the failure set when it is too large or unreadable.
    bool take(ClipboardFormat& format, xcb_atom_t& type, bool piece = false) {
        // Whole (never truncated): one unit more than the bound tells a larger value apart.
        const std::uint32_t units =
            static_cast<std::uint32_t>(std::min<std::size_t>(limits_.formatBytes / 4 + 1, 0x3fffffff));
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr));
        if (!reply) {
            failure_ = "the owner's answer could not be read";
            return false;
        }
        if (reply->bytes_after > 0) {
            failure_ = "a format is larger than the bound";
            return false;
        }
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
        if (!piece) {
            type = reply->type;
            format.format = reply->format == 0 ? 8 : reply->format;
            if (type == incr_) {
                // Its value is the size, or at least a lower bound of it: too large is known now.
                if (length >= 4 && reply->format == 32) {
                    std::uint32_t size = 0;
                    std::copy_n(static_cast<const char*>(xcb_get_property_value(reply.get())), 4,
                                reinterpret_cast<char*>(&size));
                    if (size > limits_.formatBytes ||
                        size > limits_.totalBytes - std::min(budget_.total(), limits_.totalBytes)) {
                        failure_ = "a format is larger than the bound";
                        return false;
                    }
                }
                return true;
            }
        } else if (length > 0 && reply->format != 0) {
            format.format = reply->format;
        }
        if (!budget_.take(format.bytes.size(), length)) {
            failure_ = "the clipboard is larger than the bound";
            return false;
        }
        auto* value = static_cast<char*>(xcb_get_property_value(reply.get()));
        secureAppend(format.bytes, std::string_view(value, length));
        explicit_bzero(value, length); // the reply's copy goes back to the allocator as well
        return true;
    }

    /// Reads events until `match` takes one; false with the failure set at the deadline or when
    /// the connection is lost.
    template <typename Match> bool waitFor(const Match& match) {
        for (;;) {
            // Checked before the events too: an owner that answers at once, again and again,
            // still stops at the deadline.
            if (expired()) {
                return false;
            }
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
                const Reply<xcb_generic_event_t> event(raw);
                if (match(*event)) {
                    return true;
                }
            }
            if (xcb_connection_has_error(c_) != 0) {
                failure_ = "the connection to the X server was lost";
                return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            pollfd descriptor{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left, 0) + 1));
        }
    }

    xcb_connection_t* c_;
    clipboard_snapshot::Limits limits_;
    clipboard_snapshot::Budget budget_;
    Clock::time_point deadline_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    std::string failure_;
};

} // namespace

X11ClipboardReader::Result X11ClipboardReader::read(const std::string& displayName,
                                                    const clipboard_snapshot::Limits& limits) {
    Result result;
    const std::unique_ptr<xcb_connection_t, Disconnect> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    if (xcb_connection_has_error(connection.get()) != 0) {
        result.reason = "the X server could not be reached";
        return result;
    }
    Session session(connection.get(), limits);
    if (!session.open()) {
        result.reason = "the X server could not be asked";
        return result;
    }
    if (session.owner() == XCB_WINDOW_NONE) {
        result.outcome = Outcome::noOwner;
        return result;
    }
    const std::vector<Session::Target> listed = session.offeredTargets();
    if (!session.failure().empty()) {
        result.reason = session.failure();
        return result;
    }
    std::vector<std::string> offered;
    std::unordered_map<std::string, xcb_atom_t> atoms;
    for (const Session::Target& target : listed) {
        offered.push_back(target.name);
        atoms.emplace(target.name, target.atom);
    }
    if (offered.empty()) {
        // An owner that lists nothing may still give text.
        offered = {"UTF8_STRING", "STRING"};
        for (const std::string& name : offered) {
            atoms.emplace(name, session.atom(name));
        }
    }
    for (const std::string& name : clipboard_snapshot::targetsToSave(offered)) {
        std::optional<ClipboardFormat> format = session.convert(atoms.at(name), name);
        if (!session.failure().empty()) {
            result.reason = session.failure();
            secureClear(result.snapshot); // nothing partial is kept
            return result;
        }
        if (format) {
            result.snapshot.formats.push_back(std::move(*format));
        } else {
            ++result.refused;
        }
    }
    result.outcome = Outcome::saved;
    return result;
}

} // namespace sorvane
