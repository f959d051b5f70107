/*
 * Keeps the last look, glow and level it was given for tests to read back, and writes look and
 * glow changes to the shared event log.
 */
#pragma once

#include "EventLog.h"
#include "app/platform/OverlayWindowController.h"

#include <memory>
#include <optional>

namespace sorvane::fakes {

/// Records "overlay STATE", "overlay hide" and "glow on|off"; levels are kept, not recorded.
class FakeOverlay final : public OverlayWindowController {
public:
    explicit FakeOverlay(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}

    void show(State state) override {
        state_ = state;
        // Logged on every call, even when the look is the same as before, so repeated shows stay
        // visible in the log.
        events_->add("overlay " + std::string(overlayStateName(state)));
    }
    void hide() override {
        // Only the look is cleared: glow and level keep their last values while the overlay is
        // hidden.
        state_.reset();
        events_->add("overlay hide");
    }
    void setLevel(double level) override {
        level_ = level;
        ++levelUpdates_;
    }
    void setConversationGlow(bool on) override {
        glow_ = on;
        events_->add(on ? "glow on" : "glow off");
    }

    /// The look on screen; absent while hidden.
    const std::optional<State>& state() const { return state_; }
    bool glow() const { return glow_; }
    double level() const { return level_; }
    std::size_t levelUpdates() const { return levelUpdates_; }

private:
    std::shared_ptr<EventLog> events_;
    std::optional<State> state_;
    bool glow_ = false;
    double level_ = 0.0;
    std::size_t levelUpdates_ = 0;
};

} // namespace sorvane::fakes
