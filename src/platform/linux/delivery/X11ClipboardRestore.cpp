/*
 * Carries the clipboard's content across one paste. save() looks at who owns CLIPBOARD and fills
 * saved_ from the matching source; restore() later hands that snapshot to the selection owner, or
 * releases the selection when the snapshot is empty. An absent snapshot, an unconfirmed paste or a
 * lost selection makes restore() leave the clipboard as it is and return false.
 */
#include "platform/linux/delivery/X11ClipboardRestore.h"

#include "app/DebugLog.h"
#include "core/util/Text.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11SelectionOwner.h"
#include "platform/linux/x11/X11WindowProperties.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace sorvane {

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

X11ClipboardRestore::X11ClipboardRestore(std::shared_ptr<X11Connection> connection,
                                         std::shared_ptr<X11SelectionOwner> owner)
    : connection_(std::move(connection)), owner_(std::move(owner)) {}

X11ClipboardRestore::~X11ClipboardRestore() {
    secureClear(saved_);
}

clipboard_snapshot::Limits X11ClipboardRestore::limits() const {
    clipboard_snapshot::Limits limits;
    // Each format is offered back in one piece.
    limits.formatBytes = std::min(limits.formatBytes, owner_->maximumTextBytes());
    return limits;
}

// Has to run before the text is owned: afterwards the current owner would be our own window, and
// the pasted text itself would be saved as the previous content.
void X11ClipboardRestore::save() {
    const auto start = std::chrono::steady_clock::now();
    secureClear(saved_);
    if (connection_->isBroken()) {
        return;
    }
    xcb_connection_t* c = connection_->get();
    auto* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, connection_->atom("CLIPBOARD")), nullptr);
    const xcb_window_t current = reply != nullptr ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(reply);
    // Waiting for the reply can move events from the socket into xcb's queue, where no further
    // socket activity would announce them, so they are handled here.
    connection_->dispatchPending();

    std::size_t refused = 0;
    // An empty snapshot is not the same as none: with the first, restore() releases the selection;
    // with none it does nothing.
    if (current == XCB_WINDOW_NONE) {
        saved_ = ClipboardSnapshot{};
    } else if (current == owner_->window()) {
        // Still ours from an earlier paste: what it offers now.
        saved_ = owner_->content().value_or(ClipboardSnapshot{});
    } else if (clientProcessID(*connection_, current) == static_cast<std::uint32_t>(::getpid())) {
        // The toolkit's own clipboard answers on this thread, which waits here: it cannot be read.
        DebugLog::write("clipboard not saved: this program's own window holds it; it will not be restored");
        return;
    } else {
        X11ClipboardReader::Result read = X11ClipboardReader::read(connection_->displayName(), limits());
        if (read.outcome == X11ClipboardReader::Outcome::failed) {
            DebugLog::write("clipboard not saved: " + read.reason + "; it will not be restored");
            return;
        }
        saved_ = std::move(read.snapshot);
        refused = read.refused;
    }
    DebugLog::write(text::format("clipboard saved formats=%zu bytes=%zu refused=%zu elapsed=%.1fms",
                                 saved_->formats.size(), saved_->byteCount(), refused,
                                 millisecondsSince(start)));
}

// lastRead only feeds the afterRead figure in the log; waiting until the window has stopped
// reading is up to the caller.
bool X11ClipboardRestore::restore(bool confirmed, std::chrono::steady_clock::time_point lastRead) {
    if (!saved_) {
        return false; // said when the save failed
    }
    const auto start = std::chrono::steady_clock::now();
    // Taken out of saved_ at once, so a snapshot serves a single paste and a second call finds
    // nothing to give back.
    ClipboardSnapshot saved = std::move(*saved_);
    saved_.reset();
    // Overwrites the snapshot on every way out, the early returns included. It is declared after
    // the snapshot it refers to, so it is destroyed first, while that is still alive.
    struct ClearUnlessOffered {
        ClipboardSnapshot& snapshot;
        ~ClearUnlessOffered() { secureClear(snapshot); }
    } clearSaved{saved};
    if (!confirmed) {
        DebugLog::write("clipboard not restored: paste not confirmed");
        return false;
    }
    if (!owner_->text()) {
        DebugLog::write("clipboard not restored: another program owns it");
        return false;
    }
    if (saved.formats.empty()) {
        // Empty before the dictation, empty after it: the text is in the window, the popup and
        // the history, and no copy of it lingers.
        owner_->release();
        DebugLog::write(text::format("clipboard cleared: it was empty before the paste elapsed=%.1fms "
                                     "afterRead=%.1fms",
                                     millisecondsSince(start), millisecondsSince(lastRead)));
        return true;
    }
    // Counted before the move below, after which the snapshot's contents can no longer be relied
    // on.
    const std::size_t formats = saved.formats.size();
    // Holding the text a moment ago does not settle it: the offer can still fail, and is then
    // reported like a lost selection.
    if (!owner_->offer(std::move(saved))) {
        DebugLog::write("clipboard not restored: another program owns it");
        return false;
    }
    DebugLog::write(text::format("clipboard restored formats=%zu elapsed=%.1fms afterRead=%.1fms", formats,
                                 millisecondsSince(start), millisecondsSince(lastRead)));
    return true;
}

} // namespace sorvane
