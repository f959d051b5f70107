#pragma once

#include <exception>
#include <string_view>

namespace sorvane {

/// What became of one delivery of a text, with its typed reason.
struct DeliveryOutcome {
    enum class Result {
        /// The keys went out (and, where the session tells, the window took the text).
        pasted,
        /// No key reached the window for it: the text waits on the clipboard.
        leftOnClipboard,
        /// The clipboard or the keyboard failed; `error` says why.
        failed,
    };
    /// Why the text was left on the clipboard.
    enum class Reason {
        none,
        inputNotTrusted,    ///< synthetic keys cannot be delivered
        startedInOwnWindow, ///< the recording started in one of this program's windows
        noWindowAtStart,    ///< no window was in front at the start, one is now
        windowGone,         ///< the recording's window was closed
        windowNotActivated, ///< the recording's window did not come back in time
        noPasteKey,         ///< no key pastes into the window (gvim)
        notConfirmed,       ///< the window never asked for the text
    };

    Result result = Result::pasted;
    Reason reason = Reason::none;
    /// Pasted: the popup shows the text too (the focus had moved away from its window).
    bool showPopup = false;
    /// Failed: what the clipboard or the keyboard threw.
    std::exception_ptr error;

    /// The reason as the log and the history write it ("Accessibility is not trusted", ...).
    static std::string_view describe(Reason reason);
};

} // namespace sorvane
