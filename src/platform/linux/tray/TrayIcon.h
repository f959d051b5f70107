#pragma once

#include <QIcon>
#include <string>

namespace sorvane {

/// The tray icon for a title ("🎙" or "💬"): the emoji drawn from a colour-emoji font when one
/// has it, else a plain drawn microphone or speech balloon, so the item never shows an empty box.
QIcon makeTrayIcon(const std::string& title);

} // namespace sorvane
