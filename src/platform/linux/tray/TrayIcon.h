#pragma once

#include "app/platform/StatusMenuController.h"

#include <QIcon>
#include <QPixmap>
#include <string>

namespace sorvane {

/// The tray icon for a title: Sorvane's icon (the SVG installed as the application icon, a white
/// microphone on a teal disc), and for "💬" (conversation mode) the same with a blue speech
/// balloon over its lower right. Drawn for each usual tray size, so small panels get sharp
/// pixels rather than a scaled-down image. While recording a red dot, while processing an amber
/// one, each with a white rim, sits at the upper right.
QIcon makeTrayIcon(const std::string& title, StatusActivity activity = StatusActivity::idle);

/// One size of makeTrayIcon(title, activity), `size` × `size` pixels.
QPixmap renderTrayIcon(const std::string& title, int size, StatusActivity activity = StatusActivity::idle);

} // namespace sorvane
