#pragma once

#include <filesystem>
#include <string>

namespace sorvane::Paths {

/// $XDG_DATA_HOME/Sorvane (default ~/.local/share/Sorvane): debug.log and secrets.env.
std::filesystem::path applicationDataFolder();
/// $XDG_CONFIG_HOME/Sorvane (default ~/.config/Sorvane): settings.ini.
std::filesystem::path configFolder();
/// $XDG_RUNTIME_DIR/Sorvane, or a per-user folder under the temporary folder.
std::filesystem::path runtimeFolder();
/// $TMPDIR, or /tmp.
std::filesystem::path temporaryFolder();

/// The Japanese setup guide (setup-ja.md) the user has: the installed one
/// (PREFIX/share/doc/sorvane/, found from the place of the running program in
/// PREFIX/libexec/sorvane/ or PREFIX/bin/), else, from a build tree, the source tree's
/// (docs/setup-ja.md). Empty when neither is there.
std::filesystem::path setupGuide();
/// `file://` and the guide's path, percent-encoded; the README beside it when the guide is
/// missing, and the folder of the documentation when both are.
std::string setupGuideURL();

} // namespace sorvane::Paths
