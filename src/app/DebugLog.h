#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace sorvane {

/// The application's only log: `$XDG_DATA_HOME/Sorvane/debug.log`, one line per event,
/// "YYYY-MM-DDTHH:MM:SSZ message". Writes never fail towards the caller and lines written from
/// two threads (or processes) at once never interleave. Bytes of a message that are not UTF-8 are
/// written as U+FFFD, so the file stays UTF-8 text.
class DebugLog {
public:
    DebugLog() = delete;

    /// Computed once (creating the folder, ignoring failure) and kept for the process.
    static const std::filesystem::path& fileURL();
    static void write(std::string_view message);

    /// Test hook: every message is also handed, without its timestamp, to the observer. It runs
    /// under the log's lock, so it must not call write() itself.
    using Observer = std::function<void(std::string_view message)>;
    static void setObserver(Observer observer);
    /// Test hook: with false, nothing is written to the file (the observer still sees every line).
    static void setFileOutputEnabled(bool enabled);
};

} // namespace sorvane
