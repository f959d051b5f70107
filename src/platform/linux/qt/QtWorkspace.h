#pragma once

#include "app/platform/Workspace.h"

namespace sorvane {

/// Web pages through the desktop's URL handler (QDesktopServices, xdg-open on most desktops);
/// files through the file manager's org.freedesktop.FileManager1.ShowItems, else their folder.
class QtWorkspace final : public Workspace {
public:
    void openURL(const std::string& url) override;
    void revealFile(const std::filesystem::path& file) override;
};

} // namespace sorvane
