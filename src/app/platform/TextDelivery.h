#pragma once

#include "core/delivery/PasteController.h"

#include <memory>

namespace sorvane {

/// The clipboard and synthetic keyboard, as the clients a PasteController is built from. A fresh
/// set is made for every delivery (makePasteClients). Main thread.
class TextDelivery {
public:
    virtual ~TextDelivery() = default;

    /// The clipboard; writing replaces its whole content with plain text.
    virtual std::unique_ptr<ClipboardClient> makeClipboardClient() = 0;
    /// The paste shortcut and Return, sent to whatever has the keyboard focus.
    virtual std::unique_ptr<KeyboardClient> makeKeyboardClient() = 0;
    /// The wait before Return, for `delay`'s time.
    virtual std::unique_ptr<PasteTimingClient>
    makePasteTimingClient(const AdaptivePasteEnterDelay& delay) = 0;

    /// The three clients of one paste, made together for the window that has the focus now, so
    /// that what is found of it (its chord, whether it is a terminal) is found once.
    struct PasteClients {
        std::unique_ptr<ClipboardClient> clipboard;
        std::unique_ptr<KeyboardClient> keyboard;
        std::unique_ptr<PasteTimingClient> timing;
    };
    virtual PasteClients makePasteClients(const AdaptivePasteEnterDelay& delay) {
        return {makeClipboardClient(), makeKeyboardClient(), makePasteTimingClient(delay)};
    }
};

} // namespace sorvane
