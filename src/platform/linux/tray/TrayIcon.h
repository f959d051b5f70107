#pragma once

#include <QIcon>
#include <QPixmap>
#include <string>

namespace sorvane {

/// The tray icon for a title: Sorvane's icon (the SVG installed as the application icon, a white
/// microphone on a teal disc), and for "💬" (conversation mode) the same with a blue speech
/// balloon over its lower right. Drawn for each usual tray size, so small panels get sharp
/// pixels rather than a scaled-down image.
QIcon makeTrayIcon(const std::string& title);

/// One size of makeTrayIcon(title), `size` × `size` pixels.
QPixmap renderTrayIcon(const std::string& title, int size);

} // namespace sorvane
