/*
 * Sets and reads the clipboard through the compositor's data-control protocol, and lends it to a
 * paste that can put the old content back. The client's calls run in the order writeString,
 * beforePasteChord, pasteEnded: save and replace, count the reads so far, then restore once a
 * later read shows that the text was taken. Other programs' offers arrive as events and are kept
 * in offers_ and selection_; what this process offers lives in source_ and primarySource_. Readers
 * are served from inside event dispatch, so the waiting loops must dispatch for a read to happen.
 */
#include "platform/linux/wayland/DataControlClipboard.h"

#include "app/DebugLog.h"
#include "core/util/SecureClear.h"
#include "core/util/Text.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandError.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>

namespace sorvane {

namespace {

/// The names plain UTF-8 text goes by: the MIME types of Wayland clients and the X11 targets
/// that XWayland clients ask for.
constexpr const char* textTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING",
                                     "TEXT"};

/// Writes `text` to the reader's pipe and closes it; a reader that does not take the text
/// within a second gets what it took so far (the main thread must not hang on it).
void serve(const std::string& text, int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // One deadline covers the whole text, so a reader that takes a few bytes at a time cannot
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        if (written > 0) {
            offset += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN) {
            break; // the reader went away
        }
        // The pipe is full, so wait for room, but no longer than what remains: 300 ms after the
        // start, poll() gets at most 700.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pipe{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&pipe, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
    }
    ::close(fd);
}

/// Reads `fd` to its end within `deadline` and the budget; false, with `reason`, when it could not.
bool readWhole(int fd, std::chrono::steady_clock::time_point deadline, clipboard_snapshot::Budget& budget,
               std::string& bytes, std::string& reason) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[65536];
    // Overwrites the stack buffer on every return path, since it held clipboard bytes;
    // explicit_bzero is not optimised away as a plain memset before the end of a scope may be.
    struct ClearBuffer {
        char* bytes;
        std::size_t size;
        ~ClearBuffer() { explicit_bzero(bytes, size); }
    } clearBuffer{buffer, sizeof buffer};
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            // The budget is asked before the bytes are appended, so the bound holds before memory
            // grows. On failure the earlier bytes stay in `bytes`, and the caller clears them.
            if (!budget.take(bytes.size(), static_cast<std::size_t>(got))) {
                reason = "the clipboard is larger than the bound";
                return false;
            }
            // What was copied may be a password: a buffer that grows leaves no copy behind.
            secureAppend(bytes, std::string_view(buffer, static_cast<std::size_t>(got)));
            continue;
        }
        // End of data comes when no write end is left open, which is why save() closes its own
        // copy before reading.
        if (got == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            reason = "the clipboard's owner could not be read";
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pipe{fd, POLLIN, 0};
        // Zero is a timeout. A poll() interrupted by a signal returns -1 and simply leads to
        // another read, still bounded by the deadline.
        if (left.count() <= 0 || ::poll(&pipe, 1, static_cast<int>(left.count())) == 0) {
            reason = "the clipboard's owner did not answer in time";
            return false;
        }
    }
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The clipboard side of a paste. An engaged saved_ is what links the steps: without it, or without
// restore_, beforePasteChord() and pasteEnded() do nothing and the new text stays on the
// clipboard.
class DataControlClipboardClient final : public ClipboardClient {
public:
    DataControlClipboardClient(DataControlClipboard& clipboard,
                               std::function<std::optional<std::string>()> readOther, bool alsoPrimary,
                               bool restoreAfterPaste)
        : clipboard_(clipboard), readOther_(std::move(readOther)), alsoPrimary_(alsoPrimary),
          restore_(restoreAfterPaste) {}
    /// A snapshot never given back is overwritten before it is released.
    ~DataControlClipboardClient() override { secureClear(saved_); }
    DataControlClipboardClient(const DataControlClipboardClient&) = delete;
    DataControlClipboardClient& operator=(const DataControlClipboardClient&) = delete;

    std::optional<std::string> readString() override {
        // Text this process offers is answered from memory, without a pipe. Once a saved clipboard
        // has been given back there is no own text, and readOther_ is asked if it was supplied.
        if (std::optional<std::string> own = clipboard_.ownText()) {
            return own;
        }
        return readOther_ ? readOther_() : std::nullopt;
    }
    void writeString(const std::string& text) override {
        if (restore_) {
            const auto start = std::chrono::steady_clock::now();
            std::string reason;
            // Assigning over an older snapshot would release its memory without overwriting it.
            secureClear(saved_);
            // This has to come before setText(): the new selection replaces the old offer, and its
            // content could no longer be fetched. A failed save does not stop the paste; it only
            // means nothing is given back.
            saved_ = clipboard_.save(clipboard_snapshot::Limits{}, reason);
            if (saved_) {
                DebugLog::write(text::format("clipboard saved formats=%zu bytes=%zu elapsed=%.1fms",
                                             saved_->formats.size(), saved_->byteCount(),
                                             millisecondsSince(start)));
            } else {
                DebugLog::write("clipboard not saved: " + reason + "; it will not be restored");
            }
        }
        // The new text gets a new source whose reads start at zero, so a count from an earlier
        // paste would be meaningless.
        readsBeforeChord_.reset();
        // restore_ doubles as the transient flag: text that is to be taken back carries the hint
        // that asks clipboard managers not to keep it.
        clipboard_.setText(text, alsoPrimary_, restore_);
        if (restore_ && saved_) {
            waitForWatchers();
        }
    }
    void beforePasteChord() override {
        // Only the first chord after a write sets the count. Were a repeated chord to raise it, a
        // read that answered the first one would no longer confirm the paste.
        if (!restore_ || !saved_ || readsBeforeChord_) {
            return;
        }
        // Every read the compositor asked for before it has the chord's keys is counted here.
        clipboard_.sync();
        // If two watchers have read the text by now, this is 2, and the third read is the one that
        // confirms the paste.
        readsBeforeChord_ = clipboard_.textSends();
    }
    void pasteEnded() override {
        if (!restore_ || !saved_) {
            return;
        }
        // The paste is confirmed by a read that began after the first chord (the compositor names
        // no reader: one that read before cannot have been answering it); a window may read it
        // again right after, so the clipboard is given back once it has not been read for a moment.
        const std::size_t before = readsBeforeChord_.value_or(clipboard_.textSends());
        // The limit bounds the whole wait. The loop also ends when ownText() is gone, which means
        // that another program has taken the clipboard.
        const auto limit = Clock::now() + std::chrono::milliseconds(1500);
        while (Clock::now() < limit && clipboard_.ownText()) {
            clipboard_.dispatchPending();
            // With a count of 2 before the chord and a third read at 100 ms, the wait ends near
            // 140 ms; a fourth read at 120 ms moves that to about 160.
            if (clipboard_.textSends() > before &&
                Clock::now() - clipboard_.lastTextSend() >= readingStopped) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Without a confirming read the window may still be about to ask, and restoring now could
        // make it paste the old content. The text therefore stays. If the clipboard has changed
        // hands, the code goes on to restore(), which refuses.
        if (clipboard_.textSends() <= before && clipboard_.ownText()) {
            DebugLog::write("clipboard not restored: paste not confirmed");
            return;
        }
        const auto start = Clock::now();
        // The read time and the format count are noted first, because restore() drops the source
        // and takes over the snapshot.
        const auto lastRead = clipboard_.lastTextSend();
        const std::size_t formats = saved_->formats.size();
        if (!clipboard_.restore(std::move(*saved_))) {
            DebugLog::write("clipboard not restored: another program owns it");
            return;
        }
        const double elapsed = millisecondsSince(start);
        const double afterRead = millisecondsSince(lastRead);
        if (formats == 0) {
            DebugLog::write(text::format(
                "clipboard cleared: it was empty before the paste elapsed=%.1fms afterRead=%.1fms", elapsed,
                afterRead));
        } else {
            DebugLog::write(text::format("clipboard restored formats=%zu elapsed=%.1fms afterRead=%.1fms",
                                         formats, elapsed, afterRead));
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    // How long the text must go unread, after a confirming read, before the clipboard is given
    // back.
    static constexpr std::chrono::milliseconds readingStopped{40};
    /// The wait for a first read by a program that watches the clipboard, before the chord.
    static constexpr std::chrono::milliseconds firstWatcherRead{50};
    /// The pause after a read that ends that wait: another watcher would have read meanwhile.
    static constexpr std::chrono::milliseconds watchersDone{15};
    // Bounds the whole wait, so that a program which keeps reading cannot hold up the paste.
    static constexpr std::chrono::milliseconds watcherWaitLimit{250};

    /// Programs that watch the clipboard (clipboard managers: `wl-paste --watch` feeding cliphist)
    /// read a new text as soon as it is set. Their reads are waited for before the chord, so that
    /// none of them comes after it and passes for the window's: the wait ends a moment after the
    /// last of them, or when none came at once.
    void waitForWatchers() {
        const auto start = Clock::now();
        for (;;) {
            clipboard_.dispatchPending();
            const auto now = Clock::now();
            // setText() has just made a new source, so a nonzero count means a read of this text,
            // including one served during its own roundtrip.
            const bool read = clipboard_.textSends() > 0;
            // With no read the wait ends at 50 ms. A single read at 10 ms ends it at about 25, one
            // at 49 ms at about 64, and reads that follow each other every 10 ms run into the
            // limit of 250.
            if ((read ? now - clipboard_.lastTextSend() >= watchersDone : now - start >= firstWatcherRead) ||
                now - start >= watcherWaitLimit) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (clipboard_.textSends() > 0) {
            DebugLog::write(text::format("clipboard read before the chord reads=%zu waited=%.1fms",
                                         clipboard_.textSends(), millisecondsSince(start)));
        }
    }

    DataControlClipboard& clipboard_;
    std::function<std::optional<std::string>()> readOther_;
    bool alsoPrimary_;
    bool restore_;
    // nullopt means nothing was saved and nothing will be restored; a snapshot without formats
    // means the clipboard was empty and will be emptied again.
    std::optional<ClipboardSnapshot> saved_;
    /// How many times the text had been read when the first chord went out.
    std::optional<std::size_t> readsBeforeChord_;
};

} // namespace

// The callbacks libwayland calls during dispatch. `data` is the Source for source events and the
// DataControlClipboard for device and offer events, so both must keep their address while their
// proxies exist. The listener tables are static because libwayland stores the pointer, not a copy.
struct DataControlClipboard::Listeners {
    static void send(void* data, zwlr_data_control_source_v1*, const char* type, std::int32_t fd) {
        auto* source = static_cast<Source*>(data);
        // A clipboard given back serves the saved bytes of the type asked for, and nothing for a
        // type it does not have. These reads are not counted.
        if (!source->formats.empty()) {
            const auto format = std::find_if(source->formats.begin(), source->formats.end(),
                                             [&](const ClipboardFormat& f) { return f.target == type; });
            serve(format != source->formats.end() ? format->bytes : std::string(), fd);
            return;
        }
        // Asking for the hint is not reading the text, so it is answered before the counter and
        // cannot confirm a paste.
        if (source->transient && std::string_view(type) == "x-kde-passwordManagerHint") {
            serve("secret", fd);
            return;
        }
        // Counted before serving, which may take up to a second. The primary selection has a
        // source of its own, so its reads do not mix with the clipboard's.
        ++source->sends;
        source->lastSend = std::chrono::steady_clock::now();
        serve(source->text, fd);
    }
    static void cancelled(void* data, zwlr_data_control_source_v1*) {
        const auto* source = static_cast<Source*>(data);
        // Frees the source, so nothing may use it after this call. Just the matching slot is
        // dropped: losing the primary selection leaves the clipboard in place.
        source->owner->dropSource(source);
    }
    static constexpr zwlr_data_control_source_v1_listener sourceListener = {send, cancelled};

    // Each offer's types are noted; the selection's offer is kept until the next one (its
    // content is read when a paste saves the clipboard), any other is destroyed when named.
    static void offerType(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        static_cast<DataControlClipboard*>(data)->offers_[offer].emplace_back(type);
    }
    static constexpr zwlr_data_control_offer_v1_listener offerListener = {offerType};
    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        // Creates the entry even before a type is known, so that an offer without types is also
        // found and destroyed later.
        static_cast<DataControlClipboard*>(data)->offers_[offer];
        // The type events follow the offer directly, so the listener has to be attached here to
        // receive them.
        zwlr_data_control_offer_v1_add_listener(offer, &Listeners::offerListener, data);
    }
    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControlClipboard*>(data);
        // A null offer means that the clipboard is empty; the previous offer is dropped then too.
        if (self->selection_ != nullptr && self->selection_ != offer) {
            self->dropOffer(self->selection_);
        }
        self->selection_ = offer;
    }
    static void finished(void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<DataControlClipboard*>(data);
        zwlr_data_control_device_v1_destroy(device);
        // From here on the null device makes setText() throw and restore() refuse.
        self->device_ = nullptr;
    }
    static void primarySelection(void* data, zwlr_data_control_device_v1*,
                                 zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControlClipboard*>(data);
        // The primary selection is not saved, so its offer is destroyed at once, unless it is the
        // very one kept for the clipboard.
        if (offer != nullptr && offer != self->selection_) {
            self->dropOffer(offer);
        }
    }
    static constexpr zwlr_data_control_device_v1_listener deviceListener = {dataOffer, selection, finished,
                                                                            primarySelection};
};

DataControlClipboard::DataControlClipboard(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {
    // The data device belongs to a seat. Checked before anything is bound, so throwing here leaves
    // no protocol object behind.
    if (connection_->seat() == nullptr) {
        throw WaylandError(WaylandError::Kind::notOffered, "the Wayland compositor announced no seat");
    }
    version_ = connection_->boundVersion(zwlr_data_control_manager_v1_interface, 2);
    manager_ = static_cast<zwlr_data_control_manager_v1*>(
        connection_->bind(zwlr_data_control_manager_v1_interface, 2));
    if (manager_ == nullptr) {
        throw WaylandError(
            WaylandError::Kind::notOffered,
            "the Wayland compositor offers no clipboard control (zwlr_data_control_manager_v1)");
    }
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, connection_->seat());
    zwlr_data_control_device_v1_add_listener(device_, &Listeners::deviceListener, this);
    // The compositor announces the present selection when the device is made. Waiting for it here
    // means that a save() right after construction already knows the offer.
    connection_->roundtrip();
}

DataControlClipboard::~DataControlClipboard() {
    const bool alive = !connection_->isBroken();
    // On a live connection the compositor is told of each destruction; on a broken one no request
    // can be sent, and just the client's side of the proxy is freed.
    const auto release = [alive](void* proxy, auto destroy) {
        if (proxy == nullptr) {
            return;
        }
        if (alive) {
            destroy();
        } else {
            wl_proxy_destroy(static_cast<wl_proxy*>(proxy));
        }
    };
    for (const std::unique_ptr<Source>* source : {&source_, &primarySource_}) {
        if (*source) {
            release((*source)->proxy, [source] { zwlr_data_control_source_v1_destroy((*source)->proxy); });
        }
    }
    // Sources and offers go before the device and the manager they came from.
    for (const auto& [offer, types] : offers_) {
        release(offer, [offer = offer] { zwlr_data_control_offer_v1_destroy(offer); });
    }
    release(device_, [this] { zwlr_data_control_device_v1_destroy(device_); });
    release(manager_, [this] { zwlr_data_control_manager_v1_destroy(manager_); });
    // Pushes the queued destroy requests out, as this object will not use the connection again.
    connection_->flush();
    for (std::unique_ptr<Source>* source : {&source_, &primarySource_}) {
        if (*source) {
            ClipboardSnapshot formats{std::move((*source)->formats)};
            secureClear(formats);
        }
    }
}

// Null drops both sources, anything else only the slot that holds it.
void DataControlClipboard::dropSource(const Source* source) {
    for (std::unique_ptr<Source>* slot : {&source_, &primarySource_}) {
        if (*slot && (source == nullptr || slot->get() == source)) {
            zwlr_data_control_source_v1_destroy((*slot)->proxy);
            // A clipboard given back (what was copied may be a password) leaves no copy behind.
            ClipboardSnapshot formats{std::move((*slot)->formats)};
            // Moving the vector hands over its storage instead of copying it, so the bytes
            // overwritten here are the ones that were being served.
            secureClear(formats);
            slot->reset();
        }
    }
}

void DataControlClipboard::dropOffer(zwlr_data_control_offer_v1* offer) {
    // An offer that is no longer listed is not destroyed again, which makes a second call
    // harmless.
    if (offers_.erase(offer) > 0) {
        zwlr_data_control_offer_v1_destroy(offer);
    }
    if (selection_ == offer) {
        selection_ = nullptr;
    }
}

// Makes a source but does not put it on the clipboard. With `formats` the source serves those and
// ignores `text`; without them it serves `text` under each name in textTypes. The types must be
// offered before set_selection, since the protocol treats a later offer as an error.
std::unique_ptr<DataControlClipboard::Source>
DataControlClipboard::offer(const std::string& text, bool transient, std::vector<ClipboardFormat> formats) {
    auto source = std::make_unique<Source>();
    source->owner = this;
    source->text = text;
    source->transient = transient;
    source->formats = std::move(formats);
    source->proxy = zwlr_data_control_manager_v1_create_data_source(manager_);
    // The listener gets the raw address, which stays the same when the unique_ptr is moved into
    // its slot.
    zwlr_data_control_source_v1_add_listener(source->proxy, &Listeners::sourceListener, source.get());
    if (!source->formats.empty()) {
        for (const ClipboardFormat& format : source->formats) {
            zwlr_data_control_source_v1_offer(source->proxy, format.target.c_str());
        }
        return source;
    }
    for (const char* type : textTypes) {
        zwlr_data_control_source_v1_offer(source->proxy, type);
    }
    if (transient) {
        zwlr_data_control_source_v1_offer(source->proxy, "x-kde-passwordManagerHint");
    }
    return source;
}

// Failure is nullopt with `reason` set; an empty clipboard is a success with no formats. Either
// the whole selection fits the limits or nothing is kept.
std::optional<ClipboardSnapshot> DataControlClipboard::save(const clipboard_snapshot::Limits& limits,
                                                            std::string& reason) {
    // Handles waiting events first, so a selection that has just changed hands is not mistaken for
    // the old one.
    dispatchPending();
    // Own content is copied from memory. Asking for it through a pipe would leave this thread
    // waiting for bytes it has to write itself, until the deadline passed.
    if (source_) {
        // This process's own: what it offers.
        if (!source_->formats.empty()) {
            return ClipboardSnapshot{source_->formats};
        }
        ClipboardSnapshot own;
        for (const char* type : textTypes) {
            own.formats.push_back({type, type, 8, source_->text});
        }
        return own;
    }
    if (selection_ == nullptr) {
        return ClipboardSnapshot{};
    }
    // One deadline for all formats together, not one for each.
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    const std::vector<std::string>& offered = offers_[selection_];
    if (offered.size() > limits.targets) {
        reason = "the clipboard's owner lists " + std::to_string(offered.size()) +
                 " formats, more than the bound of " + std::to_string(limits.targets);
        return std::nullopt;
    }
    clipboard_snapshot::Budget budget(limits);
    ClipboardSnapshot snapshot;
    // No events may be dispatched inside this loop: a new selection would destroy the offer being
    // read.
    for (const std::string& type : clipboard_snapshot::targetsToSave(offered)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            reason = "the clipboard's owner did not answer in time";
            secureClear(snapshot); // nothing partial is kept
            return std::nullopt;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            reason = "no pipe for the clipboard";
            secureClear(snapshot);
            return std::nullopt;
        }
        // The request carries its own duplicate of the write end, so ours can be closed at once.
        // It must be: while it stayed open, the read would not reach its end.
        zwlr_data_control_offer_v1_receive(selection_, type.c_str(), fds[1]);
        ::close(fds[1]);
        // Without the flush the request could sit in the send buffer while the read waits for an
        // answer to it.
        connection_->flush();
        ClipboardFormat format{type, type, 8, {}};
        const bool read = readWhole(fds[0], deadline, budget, format.bytes, reason);
        ::close(fds[0]);
        if (!read) {
            secureClear(format.bytes);
            secureClear(snapshot);
            return std::nullopt;
        }
        snapshot.formats.push_back(std::move(format));
    }
    return snapshot;
}

bool DataControlClipboard::restore(ClipboardSnapshot snapshot) {
    // A pending cancel event empties source_ here. With no source of ours left, the clipboard
    // belongs to another program, whose newer content must not be replaced.
    dispatchPending();
    if (!source_ || connection_->isBroken() || device_ == nullptr) {
        secureClear(snapshot);
        return false;
    }
    dropSource(nullptr);
    if (snapshot.formats.empty()) {
        // A null source clears the selection, which brings back the empty clipboard that was
        // saved.
        zwlr_data_control_device_v1_set_selection(device_, nullptr);
    } else {
        source_ = offer({}, false, std::move(snapshot.formats));
        zwlr_data_control_device_v1_set_selection(device_, source_->proxy);
    }
    connection_->roundtrip();
    return true;
}

// Counts reads of the text now on the clipboard: it starts again with each setText() and is 0
// after a restore.
std::size_t DataControlClipboard::textSends() const {
    return source_ && source_->formats.empty() ? source_->sends : 0;
}

std::chrono::steady_clock::time_point DataControlClipboard::lastTextSend() const {
    return source_ ? source_->lastSend : std::chrono::steady_clock::time_point{};
}

void DataControlClipboard::dispatchPending() {
    connection_->dispatchPending();
}

void DataControlClipboard::sync() {
    try {
        // The compositor answers in order, so when the roundtrip returns, the read requests it
        // sent earlier have been handled and counted.
        connection_->roundtrip();
    } catch (const WaylandError&) {
        // A lost connection sends no more reads; the paste's keys report the loss.
    }
}

void DataControlClipboard::setText(const std::string& text, bool alsoPrimary, bool transient) {
    if (connection_->isBroken() || device_ == nullptr) {
        throw WaylandError(WaylandError::Kind::connectionBroken,
                           "the Wayland clipboard cannot be set: the connection to the compositor is lost");
    }
    // Drops the primary source as well, so an earlier text does not linger there when alsoPrimary
    // is false.
    dropSource(nullptr);
    source_ = offer(text, transient);
    zwlr_data_control_device_v1_set_selection(device_, source_->proxy);
    // Setting the primary selection came with version 2 of the protocol; with version 1 the wish
    // is passed over silently. It takes a second source, because the protocol lets a source be
    // used for one selection only.
    if (alsoPrimary && version_ >= 2) {
        primarySource_ = offer(text);
        zwlr_data_control_device_v1_set_primary_selection(device_, primarySource_->proxy);
    }
    // When this returns the compositor has processed the new selection, so a chord sent next finds
    // the text there.
    connection_->roundtrip();
}

std::optional<std::string> DataControlClipboard::ownText() const {
    return source_ && source_->formats.empty() ? std::optional<std::string>(source_->text) : std::nullopt;
}

std::unique_ptr<ClipboardClient>
DataControlClipboard::makeClipboardClient(std::function<std::optional<std::string>()> readOther,
                                          bool alsoPrimary, bool restoreAfterPaste) {
    // The client keeps a reference to this object, which must therefore outlive it.
    return std::make_unique<DataControlClipboardClient>(*this, std::move(readOther), alsoPrimary,
                                                        restoreAfterPaste);
}

} // namespace sorvane
