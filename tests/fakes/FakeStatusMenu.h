#pragma once

#include "EventLog.h"
#include "app/platform/StatusMenuController.h"

#include <memory>
#include <string>
#include <vector>

namespace sorvane::fakes {

/// Keeps the actions it was built with so a test can choose entries; records "status TITLE",
/// starting with the initial "🎙".
class FakeStatusMenu final : public StatusMenuController {
public:
    FakeStatusMenu(StatusMenuActions actions, std::shared_ptr<EventLog> events)
        : actions_(std::move(actions)), events_(std::move(events)) {
        setStatusTitle("🎙");
    }

    void setStatusTitle(const std::string& title) override {
        title_ = title;
        events_->add("status " + title);
    }

    /// Kept apart from the event log: every change, in order.
    void setActivity(StatusActivity activity) override { activities_.push_back(activity); }

    const std::string& title() const { return title_; }
    const std::vector<StatusActivity>& activities() const { return activities_; }
    const StatusMenuActions& actions() const { return actions_; }

    /// The media entry: inverts the stored setting, as the real menu does.
    void chooseMediaControlEntry() { actions_.setMediaControlEnabled(!actions_.getMediaControlEnabled()); }

private:
    StatusMenuActions actions_;
    std::shared_ptr<EventLog> events_;
    std::string title_;
    std::vector<StatusActivity> activities_;
};

} // namespace sorvane::fakes
