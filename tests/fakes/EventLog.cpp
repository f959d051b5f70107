/*
 * Records what the fakes observe as timestamped texts in one list, and answers queries by scanning
 * it from the start. DebugLogCapture feeds the same list: its observer adds each debug-log message
 * with a "log " prefix, which logLines looks for and strips again.
 */
#include "EventLog.h"

#include "app/DebugLog.h"

namespace sorvane::fakes {

std::size_t EventLog::add(std::string text) {
    events_.push_back(Event{clock_->now(), std::move(text)});
    return events_.size() - 1;
}

void EventLog::replace(std::size_t index, std::string text) {
    // An index from add stays valid because events are only appended. at() throws
    // std::out_of_range for a bad one, and the event keeps its original time.
    events_.at(index).text = std::move(text);
}

std::vector<std::string> EventLog::texts() const {
    // Every text starts with the empty prefix, so this returns them all.
    return texts("");
}

std::vector<std::string> EventLog::texts(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const Event& e : events_) {
        if (e.text.starts_with(prefix)) {
            out.push_back(e.text);
        }
    }
    return out;
}

std::vector<std::string> EventLog::logLines() const {
    return logLines("");
}

std::vector<std::string> EventLog::logLines(std::string_view prefix) const {
    constexpr std::string_view marker = "log ";
    std::vector<std::string> out;
    for (const Event& e : events_) {
        if (e.text.starts_with(marker) &&
            std::string_view(e.text).substr(marker.size()).starts_with(prefix)) {
            out.push_back(e.text.substr(marker.size()));
        }
    }
    return out;
}

std::optional<Event> EventLog::find(std::string_view text) const {
    for (const Event& e : events_) {
        if (e.text == text) {
            return e;
        }
    }
    return std::nullopt;
}

std::optional<Event> EventLog::findPrefix(std::string_view prefix) const {
    for (const Event& e : events_) {
        if (e.text.starts_with(prefix)) {
            return e;
        }
    }
    return std::nullopt;
}

DebugLogCapture::DebugLogCapture(std::shared_ptr<EventLog> events) {
    DebugLog::setFileOutputEnabled(false);
    // The observer shares ownership of the log, so the log outlives the caller's pointer.
    DebugLog::setObserver([events = std::move(events)](std::string_view message) {
        events->add("log " + std::string(message));
    });
}

DebugLogCapture::~DebugLogCapture() {
    // Clears the observer instead of restoring an earlier one, so captures must not overlap.
    DebugLog::setObserver(nullptr);
    DebugLog::setFileOutputEnabled(true);
}

} // namespace sorvane::fakes
