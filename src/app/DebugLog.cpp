#include "app/DebugLog.h"

#include "app/Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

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
    std::string line = timestampNow();
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');

    const std::string& path = fileURL().native();
    std::lock_guard lock(writeMutex());
    if (observer()) {
        observer()(message);
    }
    if (!fileOutputEnabled()) {
        return;
    }
    // One append-mode write() per line: within this process the mutex orders the lines, and
    // between processes O_APPEND keeps each line whole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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
