#pragma once

#include "app/platform/TextDelivery.h"

#include <string_view>

namespace sorvane {

/// A text the user pastes again (the popup's "貼り付け", a history entry) into whatever window is
/// active now: made deliverable (DeliverableText::make), its line breaks turned into spaces when
/// that window is a terminal or nothing tells what it is, put on the clipboard, and, with `sendPasteKeys`,
/// the paste keys sent. Throws what the clipboard or the keyboard threw. Main thread.
void pasteIntoActiveWindow(TextDelivery& delivery, std::string_view text, bool sendPasteKeys);

} // namespace sorvane
