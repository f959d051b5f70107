#pragma once

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::fakes {

/// Collects every debug-log message (without its timestamp) for as long as it lives; the log
/// file is written as usual. Messages may come from any thread. One at a time: it is the log's
/// only observer.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    /// The first message that contains every one of the fragments, if any.
    std::optional<std::string> find(std::initializer_list<std::string_view> fragments) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace sorvane::fakes
