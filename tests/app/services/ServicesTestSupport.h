#pragma once

// Shared by the tests of the application's services: a private data and config folder for the
// whole test process, and a capture of the debug-log messages.

#include "app/DebugLog.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace sorvane::testing {

/// The folder that XDG_DATA_HOME points at for this test process (set before any test runs, so
/// DebugLog and the key store never touch the developer's own files).
const std::filesystem::path& privateDataHome();
/// The same for XDG_CONFIG_HOME.
const std::filesystem::path& privateConfigHome();

/// Collects every DebugLog message (without timestamp) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace sorvane::testing
