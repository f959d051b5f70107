#include "LogCapture.h"

#include "app/DebugLog.h"

#include <algorithm>

namespace sorvane::fakes {

// The log calls its observer under its own lock, and setObserver takes that lock: once the
// destructor has replaced the observer, no call into this object is running or will come.
LogCapture::LogCapture() {
    DebugLog::setObserver([this](std::string_view message) {
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
    });
}

LogCapture::~LogCapture() {
    DebugLog::setObserver(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::optional<std::string> LogCapture::find(std::initializer_list<std::string_view> fragments) const {
    for (const std::string& line : lines()) {
        if (std::all_of(fragments.begin(), fragments.end(),
                        [&](std::string_view f) { return line.find(f) != std::string::npos; })) {
            return line;
        }
    }
    return std::nullopt;
}

void LogCapture::clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

} // namespace sorvane::fakes
