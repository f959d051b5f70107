#pragma once

#include "core/delivery/PasteController.h"

#include <memory>

namespace sorvane {

/// The clipboard and synthetic keyboard, as the clients a PasteController is built from. A fresh
/// set is made for every delivery. Main thread.
class TextDelivery {
public:
    virtual ~TextDelivery() = default;

    /// The clipboard; writing replaces its whole content with plain text.
    virtual std::unique_ptr<ClipboardClient> makeClipboardClient() = 0;
    /// The paste shortcut and Return, sent to whatever has the keyboard focus.
    virtual std::unique_ptr<KeyboardClient> makeKeyboardClient() = 0;
    /// The wait before Return, blocking the calling thread for `delay`'s time.
    virtual std::unique_ptr<PasteTimingClient>
    makePasteTimingClient(const AdaptivePasteEnterDelay& delay) = 0;
};

} // namespace sorvane
