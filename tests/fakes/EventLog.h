#pragma once

#include "app/platform/MainLoop.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::fakes {

/// One thing the fakes saw, at the virtual time it happened: "overlay recording",
/// "log toggle source=menu ...", "paste TEXT pasteOnly", ...
struct Event {
    double time = 0.0;
    std::string text;
};

/// Everything the application did to the fakes, in order.
class EventLog {
public:
    explicit EventLog(std::shared_ptr<const MainLoop> clock) : clock_(std::move(clock)) {}

    /// Appends an event at the current virtual time; returns its index.
    std::size_t add(std::string text);
    /// Changes an earlier event's text (used when a fake learns more about it later).
    void replace(std::size_t index, std::string text);

    const std::vector<Event>& events() const { return events_; }
    std::size_t size() const { return events_.size(); }

    /// All event texts, in order.
    std::vector<std::string> texts() const;
    /// The texts that begin with `prefix`, in order.
    std::vector<std::string> texts(std::string_view prefix) const;
    /// The debug-log messages, in order (without the "log " prefix).
    std::vector<std::string> logLines() const;
    /// The debug-log messages that begin with `prefix`.
    std::vector<std::string> logLines(std::string_view prefix) const;

    /// The first event with exactly this text; absent when none.
    std::optional<Event> find(std::string_view text) const;
    /// The first event whose text begins with `prefix`.
    std::optional<Event> findPrefix(std::string_view prefix) const;
    bool contains(std::string_view text) const { return find(text).has_value(); }

private:
    std::shared_ptr<const MainLoop> clock_;
    std::vector<Event> events_;
};

/// While alive, every debug-log line becomes a "log MESSAGE" event and nothing is written to the
/// log file.
class DebugLogCapture {
public:
    explicit DebugLogCapture(std::shared_ptr<EventLog> events);
    ~DebugLogCapture();
    DebugLogCapture(const DebugLogCapture&) = delete;
    DebugLogCapture& operator=(const DebugLogCapture&) = delete;
};

} // namespace sorvane::fakes
