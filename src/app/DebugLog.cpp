#include "app/DebugLog.h"

#include "app/Paths.h"
#include "core/util/Text.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>

namespace sorvane {

namespace {

std::mutex& writeMutex() {
    static std::mutex m;
    return m;
}

bool& fileOutputEnabled() {
    static bool enabled = true;
    return enabled;
}

DebugLog::Observer& observer() {
    static DebugLog::Observer o;
    return o;
}

std::string timestampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, n);
}

/// Appends `text`, replacing each byte sequence that is not UTF-8 (say, from a file name) with
/// U+FFFD, so that the log stays a UTF-8 text file.
void appendAsUTF8(std::string& out, std::string_view text) {
    if (text::isValidUTF8(text)) {
        out.append(text);
        return;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = text::decodeUTF8(text, pos);
        if (c == 0xFFFD && pos - start != 3) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
}

} // namespace

const std::filesystem::path& DebugLog::fileURL() {
    static const std::filesystem::path url = [] {
        const std::filesystem::path folder = Paths::applicationDataFolder();
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        return folder / "debug.log";
    }();
    return url;
}

void DebugLog::write(std::string_view message) {
    std::lock_guard lock(writeMutex());
    if (observer()) {
        observer()(message);
    }
    if (!fileOutputEnabled()) {
        return;
    }
    // The time is taken under the lock, so the lines of the file are in time order.
    std::string line = timestampNow();
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    appendAsUTF8(line, message);
    line.push_back('\n');

    // One append-mode write() per line: within this process the mutex orders the lines, and
    // between processes O_APPEND keeps each line whole.
    const int fd = ::open(fileURL().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return;
    }
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void DebugLog::setFileOutputEnabled(bool enabled) {
    std::lock_guard lock(writeMutex());
    fileOutputEnabled() = enabled;
}

void DebugLog::setObserver(Observer o) {
    std::lock_guard lock(writeMutex());
    observer() = std::move(o);
}

} // namespace sorvane
