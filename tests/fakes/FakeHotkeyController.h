#pragma once

#include "EventLog.h"
#include "app/platform/HotkeyController.h"

#include <memory>
#include <string>
#include <vector>

namespace sorvane::fakes {

/// Records the registrations and "enter-hotkey on|off" whenever the Return stop key comes or
/// goes; press() delivers a tag the way a real key event would.
class FakeHotkeyController final : public HotkeyController {
public:
    FakeHotkeyController(HotkeyPressedCallback onPressed, std::shared_ptr<EventLog> events,
                         bool fnKeyAvailable)
        : onPressed_(std::move(onPressed)), events_(std::move(events)), fnKeyAvailable_(fnKeyAvailable) {}

    void registerCommandShiftSpace() override { registrations_.push_back("Command+Shift+Space"); }
    void registerF19Bridge() override { registrations_.push_back("F19"); }
    void registerConversationModeHotKey() override { registrations_.push_back("conversation"); }
    bool registerFnKey() override {
        registrations_.push_back("Fn");
        return fnKeyAvailable_;
    }
    void setRecordingActive(bool active) override {
        ++setRecordingActiveCalls_;
        if (active == recordingActive_) {
            return; // as the real controller: Return is registered at most once
        }
        recordingActive_ = active;
        events_->add(active ? "enter-hotkey on" : "enter-hotkey off");
    }

    /// A key event producing `source`.
    void press(const std::string& source) { onPressed_(source); }

    const std::vector<std::string>& registrations() const { return registrations_; }
    bool enterStopRegistered() const { return recordingActive_; }
    int setRecordingActiveCalls() const { return setRecordingActiveCalls_; }

private:
    HotkeyPressedCallback onPressed_;
    std::shared_ptr<EventLog> events_;
    bool fnKeyAvailable_;
    bool recordingActive_ = false;
    int setRecordingActiveCalls_ = 0;
    std::vector<std::string> registrations_;
};

} // namespace sorvane::fakes
