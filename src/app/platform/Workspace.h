#pragma once

#include <filesystem>
#include <string>

namespace sorvane {

/// Handing things to the desktop: web pages to the default browser, files to the file manager.
/// Failures are ignored. Main thread.
class Workspace {
public:
    virtual ~Workspace() = default;

    virtual void openURL(const std::string& url) = 0;
    /// Shows the file selected in the file manager (or its folder, where selecting is not offered).
    virtual void revealFile(const std::filesystem::path& file) = 0;
};

} // namespace sorvane
