#pragma once

#include "X11ClipboardSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace sorvane {

class X11Connection;

/// Holds text in the CLIPBOARD (and, on demand, the PRIMARY) selection on the backends' own X
/// connection, the one the paste keys are sent on, and hands it to whoever asks.
///
/// The selection is taken at a fresh server time (not a guessed one), so the server never
/// refuses it and no window's request is turned away as predating it; the answer covers TARGETS,
/// TIMESTAMP, UTF8_STRING, TEXT, STRING, text/plain and text/plain;charset=utf-8. Every request
/// answered with the text is remembered, so a paste can be confirmed: the window that got the
/// chord asked, not a clipboard manager. X tells an owner nothing of who sent a request, so a
/// request names its requestor window alone; a hand-over counts as the window's only when the
/// request came after the chord was sent (`markChord`) and the answer's property on the requestor
/// window was then deleted, as a requestor does once it has read it. Main thread.
class X11SelectionOwner {
public:
    /// One request answered with the text.
    struct HandOver {
        xcb_window_t requestor;
        xcb_atom_t selection;
        xcb_atom_t target;
        /// The property on `requestor` that holds the answer.
        xcb_atom_t property;
        /// Where the request falls in this connection's request stream (the last request of
        /// this connection the server had handled when it made it).
        std::uint32_t sequence;
        /// The requestor has deleted `property`: it read the answer.
        bool read;
    };

    explicit X11SelectionOwner(std::shared_ptr<X11Connection> connection);
    ~X11SelectionOwner();
    X11SelectionOwner(const X11SelectionOwner&) = delete;
    X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

    /// Takes the CLIPBOARD selection with `text`, forgetting earlier hand-overs. A `transient`
    /// text is also offered as x-kde-passwordManagerHint=secret, which clipboard managers take as
    /// "keep no copy". Throws X11Error when the connection is lost or the server gave the
    /// selection to another client.
    void own(const std::string& text, bool transient = false);
    /// Also takes PRIMARY with the same text (for Shift+Insert, which pastes it in some programs).
    void ownPrimary();
    /// The text while the CLIPBOARD is still ours (and holds it, not an offered snapshot).
    std::optional<std::string> text() const;

    /// While the CLIPBOARD is still ours, offers `snapshot` in the text's place, byte for byte
    /// under the same names, and tells the clipboard's watchers of the change. False, with nothing
    /// changed, when another program holds it now: its content is never overwritten.
    bool offer(ClipboardSnapshot snapshot);
    /// Gives the CLIPBOARD up, unless another program holds it already.
    void release();
    /// What the CLIPBOARD offers while it is ours (the text in its forms, or the offered
    /// snapshot); nullopt when it is not ours.
    std::optional<ClipboardSnapshot> content() const;
    /// The window that owns the selections.
    xcb_window_t window() const noexcept { return window_; }

    /// The requests answered with the text since `own`.
    const std::vector<HandOver>& handOvers() const noexcept { return handOvers_; }
    /// Right before a paste chord goes out on this connection (the keys are sent on it too): a
    /// request the server made before it had the chord is no answer to it. The mark is a point
    /// in this connection's request stream, so the server's own order decides, not the moment
    /// the request is read here.
    void markChord();
    /// Whether the program that made `window` took the text: a request from any window of its X
    /// client (toolkits ask from a hidden window of their own), or of another X client of the
    /// same process (LibreOffice asks on a connection of its own), made after the last
    /// `markChord`, whose answer the requestor has read (deleted).
    bool handedOverToClientOf(xcb_window_t window) const;
    /// Whether the text was answered to the program that made `window` after the last
    /// `markChord`, read or not.
    bool answeredAfterChordToClientOf(xcb_window_t window) const;
    /// Whether the program that made `window` has asked anything since `own` (a program that
    /// watches the clipboard asks for its formats as soon as the owner changes).
    bool askedByClientOf(xcb_window_t window) const;
    /// How many requests the program that made `window` has made since `own`, the text's or
    /// another (a toolkit asks for the formats, then for the text).
    std::size_t requestsFromClientOf(xcb_window_t window) const;
    /// Called after each answered request, the text's or another, and once a requestor has read
    /// the text (empty: none).
    void setHandOverHandler(std::function<void()> handler) { onHandOver_ = std::move(handler); }

    /// The largest text answered in one piece; a longer one is refused (no incremental transfer).
    std::size_t maximumTextBytes() const noexcept;

private:
    void handle(const xcb_generic_event_t& event);
    /// Whether the request came after the last `markChord` (any since `own` when none was made).
    bool afterChord(const HandOver& handOver) const;
    /// Whether `requestor` and `window` belong to the same X client or the same process.
    bool sameProgram(xcb_window_t requestor, xcb_window_t window) const;
    void answer(const xcb_selection_request_event_t& request, std::uint32_t sequence);
    /// `requestor` deleted `property`: a text answered there was read.
    void noteRead(xcb_window_t requestor, xcb_atom_t property);
    /// Whether this connection still needs property events of `requestor` (a read to see, or a
    /// transfer to continue).
    bool watches(xcb_window_t requestor) const;
    bool ownSelection(xcb_atom_t selection);
    /// Answers a request for the CLIPBOARD from the offered snapshot; whether it was answered.
    bool answerFromSnapshot(const xcb_selection_request_event_t& request, xcb_atom_t property);
    /// Sends the next piece of the transfer to `requestor`'s `property`, which it has just deleted.
    void continueTransfer(xcb_window_t requestor, xcb_atom_t property);

    std::shared_ptr<X11Connection> connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    int handlerId_ = 0;
    std::string text_;
    xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;
    bool ownsClipboard_ = false;
    bool ownsPrimary_ = false;
    bool transient_ = false;
    /// Offered in the text's place (the clipboard given back after a paste), with each format's
    /// target and type atoms.
    struct OfferedFormat {
        xcb_atom_t target;
        xcb_atom_t type;
    };
    std::shared_ptr<const ClipboardSnapshot> offered_;
    /// A format answered in pieces, sent as the requestor takes each.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const ClipboardSnapshot> snapshot;
        std::size_t format;
        std::size_t offset;
    };
    std::vector<Transfer> transfers_;
    /// Larger answers go in pieces of this size.
    static constexpr std::size_t incrementalPieceBytes = 256 * 1024;
    std::vector<OfferedFormat> offeredAtoms_;
    std::vector<HandOver> handOvers_;
    /// The request of the last `markChord` in this connection's stream; none since `own`.
    std::optional<std::uint32_t> chordMark_;
    std::vector<xcb_window_t> askers_;
    std::function<void()> onHandOver_;
    /// The process of each X client seen (by its resource base), asked once per text.
    mutable std::map<std::uint32_t, std::optional<std::uint32_t>> clientProcesses_;
};

} // namespace sorvane
