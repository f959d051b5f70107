#pragma once

// desktop-file-validate for the tests of the desktop entries Sorvane writes and installs.

#include <filesystem>
#include <string>

namespace sorvane::testing {

/// desktop-file-validate's verdict on a desktop entry: empty when the file is valid and draws not
/// even a hint; else its exit status and what it printed, or that the tool is not installed.
std::string validateDesktopFile(const std::filesystem::path& file);

} // namespace sorvane::testing
