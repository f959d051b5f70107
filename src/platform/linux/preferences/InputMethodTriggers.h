#pragma once

#include "app/HotkeySettings.h"

#include <vector>

namespace sorvane {

/// The input method's trigger keys, where they can be read: fcitx5's configuration file and
/// ibus's setting.
std::vector<HotkeyChord> inputMethodTriggers();

} // namespace sorvane
