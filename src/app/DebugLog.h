#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sorvane {

/// The application's only log: `$XDG_DATA_HOME/Sorvane/debug.log`, one line per event,
/// "YYYY-MM-DDTHH:MM:SSZ message". Writes never fail towards the caller and lines written from
/// two threads (or processes) at once never interleave. One message is always one line of UTF-8
/// text: control characters and bytes that are not UTF-8 (from a file name, say) are escaped, so
/// no message can end its line early or forge another (see `escapedMessage`).
class DebugLog {
public:
    DebugLog() = delete;

    /// Computed once (creating the folder, ignoring failure) and kept for the process.
    static const std::filesystem::path& fileURL();
    /// Appends "timestamp escapedMessage(message)" and a line feed.
    static void write(std::string_view message);
    /// The message as the file holds it: line feed, carriage return and tab as `\n`, `\r`, `\t`,
    /// a backslash as `\\`, other C0 controls and DEL as `\xNN`, each byte that is not part of
    /// valid UTF-8 as `\xNN`, C1 controls and U+2028/U+2029 as `\u{NNNN}` (hexadecimal digits in
    /// upper case). Everything else, Japanese text included, stays as it is.
    static std::string escapedMessage(std::string_view message);

    /// Test hook: every message is also handed, without its timestamp, to the observer. It runs
    /// under the log's lock, so it must not call write() itself.
    using Observer = std::function<void(std::string_view message)>;
    static void setObserver(Observer observer);
    /// Test hook: with false, nothing is written to the file (the observer still sees every line).
    static void setFileOutputEnabled(bool enabled);
};

} // namespace sorvane
