/*
 * Puts a text on the clipboard and, when asked, sends the paste keys afterwards, since they paste
 * whatever the clipboard holds by then.
 */
#include "app/ActiveWindowPaste.h"

#include "core/text/DeliverableText.h"

#include <memory>
#include <string>

namespace sorvane {

void pasteIntoActiveWindow(TextDelivery& delivery, std::string_view text, bool sendPasteKeys) {
    if (!sendPasteKeys) {
        // Without paste keys no keyboard client is made, so whether the target is a terminal is
        // not asked.
        delivery.makeClipboardClient()->writeString(DeliverableText::make(text));
        return;
    }
    const std::unique_ptr<KeyboardClient> keyboard = delivery.makeKeyboardClient();
    // A window nothing tells anything of may be a terminal.
    const std::string deliverable = keyboard->targetIsTerminal().value_or(true)
                                        ? DeliverableText::forTerminal(text)
                                        : DeliverableText::make(text);
    delivery.makeClipboardClient()->writeString(deliverable);
    keyboard->sendPaste();
}

} // namespace sorvane
