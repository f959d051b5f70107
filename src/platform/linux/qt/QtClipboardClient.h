#pragma once

#include "core/delivery/PasteController.h"

namespace sorvane {

/// The CLIPBOARD selection through QClipboard. Writing makes this process the selection's owner;
/// it stays the owner (and keeps answering requests for the text) until another program copies
/// something, so the text can be pasted again by hand. Main thread.
class QtClipboardClient final : public ClipboardClient {
public:
    std::optional<std::string> readString() override;
    void writeString(const std::string& text) override;

    /// Puts the text in the PRIMARY selection too (what middle-click and xterm's Shift+Insert
    /// insert); failures are ignored.
    static void writePrimarySelection(const std::string& text);
};

} // namespace sorvane
