#include "X11SelectionOwner.h"

#include "X11Connection.h"
#include "X11Error.h"
#include "X11WindowProperties.h"
#include "app/DebugLog.h"
#include "core/util/SecureClear.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace sorvane {

namespace {

/// ISO 8859-1 for the STRING target: what it cannot hold becomes "?".
std::string latin1(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        // Two-byte sequences are decoded: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which Latin-1
        // holds, while C4 85 gives 0x105 and becomes "?". Longer sequences encode U+0800 and up,
        // so they need no decoding: 0xFFFD stands in for them and yields a single "?".
        const auto byte = static_cast<unsigned char>(utf8[i]);
        std::uint32_t codePoint = byte;
        std::size_t length = 1;
        if (byte >= 0xC0 && byte < 0xE0 && i + 1 < utf8.size()) {
            codePoint = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            length = 2;
        } else if (byte >= 0xE0 && byte < 0xF0) {
            length = 3;
            codePoint = 0xFFFD;
        } else if (byte >= 0xF0) {
            length = 4;
            codePoint = 0xFFFD;
        }
        out.push_back(codePoint <= 0xFF ? static_cast<char>(codePoint) : '?');
        // May step past the end when a sequence is cut short; the loop condition then ends the
        // conversion.
        i += length;
    }
    return out;
}

} // namespace

X11SelectionOwner::X11SelectionOwner(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {
    xcb_connection_t* c = connection_->get();
    window_ = xcb_generate_id(c);
    // The window is there to own selections and carry properties: it is input-only, lies off the
    // screen and is not mapped here.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, connection_->rootWindow(), -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    const char name[] = "Sorvane clipboard";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof name - 1, name);
    connection_->flush();
    // The handler captures this, so the object must stay at its address until the destructor has
    // removed the handler.
    handlerId_ = connection_->addEventHandler([this](const xcb_generic_event_t& event) { handle(event); });
}

X11SelectionOwner::~X11SelectionOwner() {
    // Removed first, so that no event is delivered to a half-destroyed object.
    connection_->removeEventHandler(handlerId_);
    if (!connection_->isBroken()) {
        // The selections go with the window; a later paste by hand finds no stale owner.
        xcb_destroy_window(connection_->get(), window_);
        connection_->flush();
    }
}

std::size_t X11SelectionOwner::maximumTextBytes() const noexcept {
    // The longest request the server takes, less the ChangeProperty header.
    const std::uint32_t words = xcb_get_maximum_request_length(connection_->get());
    // The server counts in words of four bytes: 65535 words give 262140 - 256 = 261884 bytes. With
    // 64 words or fewer, including the 0 that xcb reports for a failed connection, nothing fits,
    // and the guard keeps the unsigned subtraction from wrapping.
    return words > 64 ? static_cast<std::size_t>(words) * 4 - 256 : 0;
}

bool X11SelectionOwner::ownSelection(xcb_atom_t selection) {
    xcb_connection_t* c = connection_->get();
    // SetSelectionOwner has no reply, and the server silently ignores a time older than the
    // selection's last change. Asking for the owner afterwards is how success is known; a missing
    // reply counts as failure.
    xcb_set_selection_owner(c, window_, selection, ownedSince_);
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = reply != nullptr && reply->owner == window_;
    std::free(reply);
    return owned;
}

void X11SelectionOwner::own(const std::string& text, bool transient) {
    if (connection_->isBroken()) {
        throw X11Error(X11Error::Kind::connectionBroken, "the connection to the X server is lost");
    }
    text_ = text;
    transient_ = transient;
    offered_.reset();
    offeredAtoms_.clear();
    transfers_.clear();
    handOvers_.clear();
    chordMark_.reset();
    askers_.clear();
    clientProcesses_.clear();
    ownsPrimary_ = false;
    // A real server time: a request made for a key pressed after this moment is never refused
    // as older than the selection, and the server never ignores the change as older than the
    // previous owner's.
    ownedSince_ = connection_->serverTime(window_);
    ownsClipboard_ = ownSelection(connection_->atom("CLIPBOARD"));
    connection_->dispatchPending();
    if (!ownsClipboard_) {
        throw X11Error(X11Error::Kind::requestFailed,
                       "the clipboard could not be taken over (another program holds it)");
    }
}

// Needs a successful own first, since PRIMARY serves the same text under the same ownedSince_.
// Without it, or when PRIMARY is already held, the call does nothing; a failed attempt shows only
// in ownsPrimary_.
void X11SelectionOwner::ownPrimary() {
    if (!ownsClipboard_ || ownsPrimary_) {
        return;
    }
    ownsPrimary_ = ownSelection(XCB_ATOM_PRIMARY);
    connection_->dispatchPending();
}

// Absent once a snapshot is offered, although text_ is still kept: the clipboard no longer serves
// it.
std::optional<std::string> X11SelectionOwner::text() const {
    return ownsClipboard_ && !offered_ ? std::optional<std::string>(text_) : std::nullopt;
}

bool X11SelectionOwner::offer(ClipboardSnapshot snapshot) {
    // A SelectionClear already sent (another program's copy) is seen first.
    connection_->dispatchPending();
    if (!ownsClipboard_ || connection_->isBroken()) {
        secureClear(snapshot);
        return false;
    }
    std::vector<OfferedFormat> atoms;
    atoms.reserve(snapshot.formats.size());
    for (const ClipboardFormat& format : snapshot.formats) {
        atoms.push_back({connection_->atom(format.target), connection_->atom(format.type)});
    }
    // Overwritten once nothing offers it any more (a new text, a copy elsewhere, the end).
    offered_ = std::shared_ptr<const ClipboardSnapshot>(
        new ClipboardSnapshot(std::move(snapshot)), [](const ClipboardSnapshot* dropped) {
            auto* owned = const_cast<ClipboardSnapshot*>(dropped);
            secureClear(*owned);
            delete owned;
        });
    offeredAtoms_ = std::move(atoms);
    // Taken again at the time it was taken: the server ignores it when another program took the
    // selection since (a later time), so nothing of theirs is overwritten even in a race; and
    // the clipboard's watchers hear of a new owner and read the content again.
    if (!ownSelection(connection_->atom("CLIPBOARD"))) {
        ownsClipboard_ = false;
        offered_.reset();
        offeredAtoms_.clear();
        return false;
    }
    return true;
}

// Gives up CLIPBOARD alone; PRIMARY stays as it is. Pending events come first, so a takeover
// already reported turns this into a no-op.
void X11SelectionOwner::release() {
    connection_->dispatchPending();
    if (!ownsClipboard_ || connection_->isBroken()) {
        return;
    }
    // At the time it was taken: a later owner's selection is left alone.
    xcb_set_selection_owner(connection_->get(), XCB_WINDOW_NONE, connection_->atom("CLIPBOARD"), ownedSince_);
    connection_->flush();
    ownsClipboard_ = false;
}

std::optional<ClipboardSnapshot> X11SelectionOwner::content() const {
    if (!ownsClipboard_) {
        return std::nullopt;
    }
    if (offered_) {
        return *offered_;
    }
    // The list matches what answer serves for a plain text: STRING gets the Latin-1 form, the
    // other names the UTF-8 bytes, and TEXT is labelled UTF8_STRING.
    const std::string latin = latin1(text_);
    return ClipboardSnapshot{{{"UTF8_STRING", "UTF8_STRING", 8, text_},
                              {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text_},
                              {"TEXT", "UTF8_STRING", 8, text_},
                              {"STRING", "STRING", 8, latin},
                              {"text/plain", "text/plain", 8, text_}}};
}

bool X11SelectionOwner::sameProgram(xcb_window_t requestor, xcb_window_t window) const {
    // The server gives each client a range of resource ids; the bits outside resource_id_mask name
    // the client. With a mask of 0x1fffff, 0x2a00007 and 0x2a00010 both reduce to 0x2a00000 and so
    // belong to one client.
    const std::uint32_t clientBits = ~xcb_get_setup(connection_->get())->resource_id_mask;
    if ((requestor & clientBits) == (window & clientBits)) {
        return true;
    }
    // One process may have several connections to the server, so differing clients are compared by
    // process id. The result is cached per client, an unknown id included, until own clears the
    // cache.
    const auto processOf = [&](xcb_window_t resource) {
        const auto [it, added] = clientProcesses_.try_emplace(resource & clientBits);
        if (added) {
            it->second = clientProcessID(*connection_, resource);
        }
        return it->second;
    };
    const std::optional<std::uint32_t> asking = processOf(requestor);
    // An unknown process matches nothing; without the first test two unknown ids would compare
    // equal.
    return asking && asking == processOf(window);
}

void X11SelectionOwner::markChord() {
    // A request of no effect: whatever the server makes after handling it (and the chord's keys,
    // which follow it on this connection) carries a later sequence number.
    chordMark_ = xcb_no_operation(connection_->get()).sequence;
    connection_->flush();
}

bool X11SelectionOwner::afterChord(const HandOver& handOver) const {
    return !chordMark_ || static_cast<std::int32_t>(handOver.sequence - *chordMark_) > 0;
}

bool X11SelectionOwner::handedOverToClientOf(xcb_window_t window) const {
    return std::any_of(handOvers_.begin(), handOvers_.end(), [&](const HandOver& handOver) {
        return afterChord(handOver) && handOver.read && sameProgram(handOver.requestor, window);
    });
}

bool X11SelectionOwner::answeredAfterChordToClientOf(xcb_window_t window) const {
    return std::any_of(handOvers_.begin(), handOvers_.end(), [&](const HandOver& handOver) {
        return afterChord(handOver) && sameProgram(handOver.requestor, window);
    });
}

bool X11SelectionOwner::watches(xcb_window_t requestor) const {
    return std::any_of(handOvers_.begin(), handOvers_.end(),
                       [&](const HandOver& h) { return h.requestor == requestor && !h.read; }) ||
           std::any_of(transfers_.begin(), transfers_.end(),
                       [&](const Transfer& t) { return t.requestor == requestor; });
}

void X11SelectionOwner::noteRead(xcb_window_t requestor, xcb_atom_t property) {
    bool read = false;
    for (HandOver& handOver : handOvers_) {
        if (handOver.requestor == requestor && handOver.property == property && !handOver.read) {
            handOver.read = true;
            read = true;
        }
    }
    if (!read) {
        return;
    }
    if (requestor != window_ && !watches(requestor)) {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(connection_->get(), requestor, XCB_CW_EVENT_MASK, &none);
        connection_->flush();
    }
    if (onHandOver_) {
        onHandOver_();
    }
}

// Counts answered requests of every kind, TARGETS queries and repeats included; refused ones are
// not in askers_.
std::size_t X11SelectionOwner::requestsFromClientOf(xcb_window_t window) const {
    return static_cast<std::size_t>(
        std::count_if(askers_.begin(), askers_.end(),
                      [&](xcb_window_t requestor) { return sameProgram(requestor, window); }));
}

bool X11SelectionOwner::askedByClientOf(xcb_window_t window) const {
    return std::any_of(askers_.begin(), askers_.end(),
                       [&](xcb_window_t requestor) { return sameProgram(requestor, window); });
}

void X11SelectionOwner::handle(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: {
        const auto& request = reinterpret_cast<const xcb_selection_request_event_t&>(event);
        if (request.owner != window_) {
            break;
        }
        if ((event.response_type & 0x80) != 0) {
            // Only the server makes a SelectionRequest (for a ConvertSelection); one that another
            // client sent is a forgery.
            char line[120];
            std::snprintf(line, sizeof line,
                          "clipboard request ignored: sent by another client requestor=0x%x",
                          request.requestor);
            DebugLog::write(line);
            break;
        }
        answer(request, event.full_sequence);
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (notify.state == XCB_PROPERTY_DELETE) {
            continueTransfer(notify.window, notify.atom);
            noteRead(notify.window, notify.atom);
        }
        break;
    }
    case XCB_SELECTION_CLEAR: {
        const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
        if (clear.owner != window_) {
            break;
        }
        // Another program (or the user's own copy) took it: its content is theirs now.
        if (clear.selection == connection_->atom("CLIPBOARD")) {
            ownsClipboard_ = false;
        } else if (clear.selection == XCB_ATOM_PRIMARY) {
            ownsPrimary_ = false;
        }
        break;
    }
    default:
        break;
    }
}

// Writes the requested format to the property and returns true, or returns false so that answer
// sends a refusal. Expects offered_ to be set, which answer checks before the call.
bool X11SelectionOwner::answerFromSnapshot(const xcb_selection_request_event_t& request,
                                           xcb_atom_t property) {
    xcb_connection_t* c = connection_->get();
    if (request.target == connection_->atom("TARGETS")) {
        std::vector<xcb_atom_t> targets = {connection_->atom("TARGETS"), connection_->atom("TIMESTAMP")};
        for (const OfferedFormat& format : offeredAtoms_) {
            targets.push_back(format.target);
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        return true;
    }
    if (request.target == connection_->atom("TIMESTAMP")) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                            &ownedSince_);
        return true;
    }
    for (std::size_t i = 0; i < offeredAtoms_.size(); ++i) {
        if (offeredAtoms_[i].target != request.target) {
            continue;
        }
        const ClipboardFormat& format = offered_->formats[i];
        const std::size_t unit = format.format / 8;
        // A format below 8 bits would make the unit 0 and the divisions by it invalid.
        if (unit == 0 || format.bytes.size() > maximumTextBytes()) {
            return false;
        }
        if (format.bytes.size() > incrementalPieceBytes) {
            // In pieces (INCR), as toolkits send large data: each goes once the requestor has
            // deleted the previous one.
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // Deletions on the requestor's window are reported to this connection only after it
            // selects them. This must precede the INCR property, or a quick deletion could be
            // missed and the transfer would stall.
            xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &events);
            const auto size = static_cast<std::uint32_t>(format.bytes.size());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                connection_->atom("INCR"), 32, 1, &size);
            // The offset starts at 0 and no data has gone out yet: the deletion of the INCR
            // property itself triggers the first piece.
            transfers_.push_back({request.requestor, property, offeredAtoms_[i].type, offered_, i, 0});
            return true;
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, offeredAtoms_[i].type,
                            format.format, static_cast<std::uint32_t>(format.bytes.size() / unit),
                            format.bytes.data());
        return true;
    }
    return false;
}

void X11SelectionOwner::continueTransfer(xcb_window_t requestor, xcb_atom_t property) {
    const auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == requestor && t.property == property;
    });
    if (transfer == transfers_.end()) {
        return;
    }
    xcb_connection_t* c = connection_->get();
    const ClipboardFormat& format = transfer->snapshot->formats[transfer->format];
    const std::size_t unit = format.format / 8;
    // Whole units in every piece; an empty piece ends the transfer.
    const std::size_t length = std::min(incrementalPieceBytes, format.bytes.size() - transfer->offset);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, transfer->type, format.format,
                        static_cast<std::uint32_t>(length / unit), format.bytes.data() + transfer->offset);
    transfer->offset += length;
    if (length == 0) {
        transfers_.erase(transfer);
        if (!watches(requestor)) {
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &none);
        }
    }
    connection_->flush();
}

void X11SelectionOwner::answer(const xcb_selection_request_event_t& request, std::uint32_t sequence) {
    xcb_connection_t* c = connection_->get();
    const bool owned = (request.selection == connection_->atom("CLIPBOARD") && ownsClipboard_) ||
                       (request.selection == XCB_ATOM_PRIMARY && ownsPrimary_);
    // Obsolete clients name no property: the target's name is used instead.
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    const xcb_atom_t utf8 = connection_->atom("UTF8_STRING");
    const std::array<xcb_atom_t, 7> targets = {connection_->atom("TARGETS"),
                                               connection_->atom("TIMESTAMP"),
                                               utf8,
                                               connection_->atom("text/plain;charset=utf-8"),
                                               connection_->atom("TEXT"),
                                               XCB_ATOM_STRING,
                                               connection_->atom("text/plain")};
    bool answered = false;
    bool textHandedOver = false;
    const bool timely = request.time == XCB_CURRENT_TIME || request.time >= ownedSince_;
    const xcb_atom_t hint =
        transient_ ? connection_->atom("x-kde-passwordManagerHint") : xcb_atom_t{XCB_ATOM_NONE};
    if (owned && timely && offered_ && request.selection == connection_->atom("CLIPBOARD")) {
        answered = answerFromSnapshot(request, property);
    } else if (owned && timely) {
        if (request.target == targets[0]) {
            if (hint != XCB_ATOM_NONE) {
                std::vector<xcb_atom_t> marked(targets.begin(), targets.end());
                marked.push_back(hint);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(marked.size()), marked.data());
            } else {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    targets.size(), targets.data());
            }
            answered = true;
        } else if (hint != XCB_ATOM_NONE && request.target == hint) {
            const char secret[] = "secret";
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, hint, 8,
                                sizeof secret - 1, secret);
            answered = true;
        } else if (request.target == targets[1]) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32,
                                1, &ownedSince_);
            answered = true;
        } else if (std::find(targets.begin() + 2, targets.end(), request.target) != targets.end()) {
            const bool isString = request.target == XCB_ATOM_STRING;
            const std::string bytes = isString ? latin1(text_) : text_;
            if (bytes.size() <= maximumTextBytes()) {
                if (request.requestor != window_) {
                    // Its deletion of the property, once it has read the text, confirms the read.
                    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &events);
                }
                // TEXT is answered in its UTF-8 form; the other names carry their own type.
                const xcb_atom_t type = request.target == targets[4] ? utf8 : request.target;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                                    static_cast<std::uint32_t>(bytes.size()), bytes.data());
                answered = true;
                textHandedOver = true;
            } else {
                DebugLog::write("clipboard request refused: the text is longer than one transfer");
            }
        }
    }

    if (!answered) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "clipboard request refused requestor=0x%x target=%u time=%u ownedSince=%u owned=%s",
                      request.requestor, request.target, request.time, ownedSince_, owned ? "true" : "false");
        DebugLog::write(line);
    }

    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = answered ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    connection_->flush();

    if (answered) {
        askers_.push_back(request.requestor);
    }
    if (textHandedOver) {
        handOvers_.push_back(
            {request.requestor, request.selection, request.target, property, sequence, false});
    }
    if (answered && onHandOver_) {
        onHandOver_();
    }
}

} // namespace sorvane
