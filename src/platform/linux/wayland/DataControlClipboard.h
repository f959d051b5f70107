#pragma once

#include "core/delivery/ClipboardSnapshot.h"
#include "core/delivery/PasteController.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;

namespace sorvane {

class WaylandConnection;

/// The seat's clipboard set without a window, through the wlroots clipboard control
/// (zwlr_data_control_manager_v1). On wlroots compositors the clipboard of Sorvane's XWayland
/// windows reaches native windows only once an XWayland window has had the keyboard focus, which
/// Sorvane's windows never take; this sets the native clipboard directly, and the compositor
/// hands it on to X11 windows itself.
///
/// The text is served from this process (the `send` events, answered on the main thread, also
/// while a paste waits for its Return) until another client replaces it. Main thread.
class DataControlClipboard {
public:
    /// Throws WaylandError(notOffered) when the compositor has no clipboard control or no seat.
    explicit DataControlClipboard(std::shared_ptr<WaylandConnection> connection);
    ~DataControlClipboard();
    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    /// Makes `text` the seat's clipboard (plain UTF-8 text under the usual names), and with
    /// `alsoPrimary` its primary selection too where the compositor's clipboard control has one
    /// (version 2), and waits until the compositor has it. A `transient` text is also offered as
    /// x-kde-passwordManagerHint=secret (clipboard managers keep no copy). Throws
    /// WaylandError(connectionBroken).
    void setText(const std::string& text, bool alsoPrimary = false, bool transient = false);
    /// The text this process offers while it still holds the clipboard.
    std::optional<std::string> ownText() const;

    /// Every format the clipboard offers now, each read whole within `limits` (a program of this
    /// process is not read: what it offers is taken as it is); nullopt, with `reason`, when that
    /// could not be done. No formats: the clipboard is empty.
    std::optional<ClipboardSnapshot> save(const clipboard_snapshot::Limits& limits, std::string& reason);
    /// While this process still holds the clipboard, offers `snapshot` in its place; false when
    /// another client holds it now. An empty snapshot empties the clipboard.
    bool restore(ClipboardSnapshot snapshot);
    /// How many times the text set last was sent to a reader, and when last.
    std::size_t textSends() const;
    std::chrono::steady_clock::time_point lastTextSend() const;
    /// Reads and handles what the compositor sent, without blocking.
    void dispatchPending();
    /// Waits until the compositor has handled every request sent so far, handling what it sent
    /// meanwhile (the reads it asked for before them among it).
    void sync();

    /// A ClipboardClient writing through `setText`; reading gives `ownText`, else what
    /// `readOther` reads (the clipboard of another client). This object must outlive it.
    /// With `restoreAfterPaste`, the clipboard's previous content is saved before the text is
    /// written and given back after a paste that was read: read again after the first chord went
    /// out (programs watching the clipboard, which read every new text at once, are waited for
    /// before it). Without such a read the text stays.
    std::unique_ptr<ClipboardClient>
    makeClipboardClient(std::function<std::optional<std::string>()> readOther, bool alsoPrimary = false,
                        bool restoreAfterPaste = false);

private:
    struct Listeners;
    struct Source {
        DataControlClipboard* owner = nullptr;
        zwlr_data_control_source_v1* proxy = nullptr;
        std::string text;
        bool transient = false;
        /// Offered instead of the text when not empty (a clipboard given back).
        std::vector<ClipboardFormat> formats;
        std::size_t sends = 0;
        std::chrono::steady_clock::time_point lastSend;
    };

    /// Destroys `source` if it is one of this clipboard's (a cancelled one, or all with null).
    void dropSource(const Source* source);
    std::unique_ptr<Source> offer(const std::string& text, bool transient = false,
                                  std::vector<ClipboardFormat> formats = {});
    /// Forgets the offer of another client's selection (or all offers with null).
    void dropOffer(zwlr_data_control_offer_v1* offer);

    std::shared_ptr<WaylandConnection> connection_;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    std::uint32_t version_ = 0;
    std::unique_ptr<Source> source_;
    std::unique_ptr<Source> primarySource_;
    /// The MIME types of each offer the compositor announced, and the one that is the selection.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
    zwlr_data_control_offer_v1* selection_ = nullptr;
};

} // namespace sorvane
