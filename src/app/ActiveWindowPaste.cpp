#include "app/ActiveWindowPaste.h"

#include "core/text/DeliverableText.h"

#include <memory>
#include <string>

namespace sorvane {

void pasteIntoActiveWindow(TextDelivery& delivery, std::string_view text, bool sendPasteKeys) {
    if (!sendPasteKeys) {
        delivery.makeClipboardClient()->writeString(DeliverableText::make(text));
        return;
    }
    const std::unique_ptr<KeyboardClient> keyboard = delivery.makeKeyboardClient();
    const std::string deliverable =
        keyboard->targetIsTerminal() ? DeliverableText::forTerminal(text) : DeliverableText::make(text);
    delivery.makeClipboardClient()->writeString(deliverable);
    keyboard->sendPaste();
}

} // namespace sorvane
