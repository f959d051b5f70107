#pragma once

#include "core/delivery/PasteController.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;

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
    /// (version 2), and waits until the compositor has it. Throws WaylandError(connectionBroken).
    void setText(const std::string& text, bool alsoPrimary = false);
    /// The text this process offers while it still holds the clipboard.
    std::optional<std::string> ownText() const;

    /// A ClipboardClient writing through `setText`; reading gives `ownText`, else what
    /// `readOther` reads (the clipboard of another client). This object must outlive it.
    std::unique_ptr<ClipboardClient>
    makeClipboardClient(std::function<std::optional<std::string>()> readOther, bool alsoPrimary = false);

private:
    struct Listeners;
    struct Source {
        DataControlClipboard* owner = nullptr;
        zwlr_data_control_source_v1* proxy = nullptr;
        std::string text;
    };

    /// Destroys `source` if it is one of this clipboard's (a cancelled one, or all with null).
    void dropSource(const Source* source);
    std::unique_ptr<Source> offer(const std::string& text);

    std::shared_ptr<WaylandConnection> connection_;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    std::uint32_t version_ = 0;
    std::unique_ptr<Source> source_;
    std::unique_ptr<Source> primarySource_;
};

} // namespace sorvane
