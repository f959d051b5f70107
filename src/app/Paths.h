#pragma once

#include <filesystem>

namespace sorvane::Paths {

/// $XDG_DATA_HOME/Sorvane (default ~/.local/share/Sorvane): debug.log and secrets.env.
std::filesystem::path applicationDataFolder();
/// $XDG_CONFIG_HOME/Sorvane (default ~/.config/Sorvane): settings.ini.
std::filesystem::path configFolder();
/// $XDG_RUNTIME_DIR/Sorvane, or a per-user folder under the temporary folder.
std::filesystem::path runtimeFolder();
/// $TMPDIR, or /tmp.
std::filesystem::path temporaryFolder();

} // namespace sorvane::Paths
