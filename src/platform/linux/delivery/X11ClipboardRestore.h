#pragma once

#include "platform/linux/x11/X11ClipboardSnapshot.h"

#include <chrono>
#include <memory>
#include <optional>

namespace sorvane {

class X11Connection;
class X11SelectionOwner;

/// Gives the clipboard back after a paste: before the text takes the CLIPBOARD, every format its
/// owner offered is saved; once the paste ended, and only if the window took the text and the
/// CLIPBOARD is still ours, the saved formats are offered again (an empty clipboard stays empty).
/// A copy made meanwhile by the user or another program is never overwritten. Main thread.
class X11ClipboardRestore {
public:
    X11ClipboardRestore(std::shared_ptr<X11Connection> connection, std::shared_ptr<X11SelectionOwner> owner);
    /// A snapshot never given back is overwritten before it is released.
    ~X11ClipboardRestore();
    X11ClipboardRestore(const X11ClipboardRestore&) = delete;
    X11ClipboardRestore& operator=(const X11ClipboardRestore&) = delete;

    /// Before the text is written: saves the current clipboard. When it cannot be saved whole (too
    /// large, too slow, unreadable), nothing is saved and the text will stay after the paste. A
    /// snapshot that was not given back, and one that is not, is overwritten when it is dropped.
    void save();
    /// After the paste: `confirmed` tells whether the window took the text (when it did not, the
    /// text stays for the user to paste by hand); `lastRead` is when the window last read it.
    /// Whether the previous clipboard is back (or, when it was empty, the clipboard is empty again).
    bool restore(bool confirmed, std::chrono::steady_clock::time_point lastRead);

    /// The bounds of one save.
    clipboard_snapshot::Limits limits() const;

private:
    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<X11SelectionOwner> owner_;
    std::optional<ClipboardSnapshot> saved_;
};

} // namespace sorvane
