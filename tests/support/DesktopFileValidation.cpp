/*
 * Runs the configured validator on one file through runProcess and turns the outcome into a string
 * a test can compare with empty.
 */
#include "support/DesktopFileValidation.h"

#include "support/ChildProcess.h"

namespace sorvane::testing {

std::string validateDesktopFile(const std::filesystem::path& file) {
    const std::string tool = SORVANE_DESKTOP_FILE_VALIDATE;
    // CMake's find_program leaves a value ending in NOTFOUND when its search fails.
    if (tool.empty() || tool.ends_with("NOTFOUND")) {
        return "desktop-file-validate is not installed (scripts/install-deps installs it)";
    }
    const ProcessResult result = runProcess({tool, file.string()});
    // Hints can come with exit status 0, so any output counts too; a killed run gives -1.
    if (result.exitCode != 0 || !result.out.empty() || !result.err.empty()) {
        return "exit " + std::to_string(result.exitCode) + ": " + result.out + result.err;
    }
    return {};
}

} // namespace sorvane::testing
