#pragma once

#include "EventLog.h"
#include "FakeBackgroundExecutor.h"
#include "app/platform/YouTubePauseController.h"

#include <memory>

namespace sorvane::fakes {

/// A media pause whose outcome and duration the test sets. It keeps the state of the system
/// output (muted or not, and whether an unmute is owed) and records "unmute" whenever it unmutes.
class FakeYouTubePauseController final : public YouTubePauseController {
public:
    enum class Result {
        none,        ///< nothing had to be muted
        muted,       ///< muted an output that was not muted
        alreadyMuted ///< fell back to muting, but the user had muted the output already
    };

    FakeYouTubePauseController(std::shared_ptr<FakeBackgroundExecutor> executor,
                               std::shared_ptr<EventLog> events)
        : executor_(std::move(executor)), events_(std::move(events)) {}

    std::optional<SystemAudioSnapshot> prepareYouTubeBeforeRecording() override {
        ++prepareCount_;
        executor_->spend(seconds_);
        switch (result_) {
        case Result::none:
            return std::nullopt;
        case Result::muted:
            if (!outputMuted_) {
                outputMuted_ = true;
                pendingMute_ = true;
                return SystemAudioSnapshot{false};
            }
            return SystemAudioSnapshot{true};
        case Result::alreadyMuted:
            outputMuted_ = true;
            return SystemAudioSnapshot{true};
        }
        return std::nullopt;
    }

    void restoreSystemAudioIfNeeded(const std::optional<SystemAudioSnapshot>& snapshot) override {
        ++restoreCalls_;
        if (!snapshot || snapshot->wasMuted) {
            return;
        }
        unmute();
    }

    void restorePendingMuteOnLaunchIfNeeded() override {
        ++launchRestoreCalls_;
        if (pendingMute_) {
            unmute();
        }
    }

    /// What the next preparations give and how long each takes.
    void setResult(Result result, double seconds) {
        result_ = result;
        seconds_ = seconds;
    }
    /// The output as the user left it (and whether an earlier run still owes an unmute).
    void setOutputState(bool muted, bool pendingMute) {
        outputMuted_ = muted;
        pendingMute_ = pendingMute;
    }

    bool outputMuted() const { return outputMuted_; }
    bool pendingMute() const { return pendingMute_; }
    int prepareCount() const { return prepareCount_; }
    int restoreCalls() const { return restoreCalls_; }
    int launchRestoreCalls() const { return launchRestoreCalls_; }

private:
    void unmute() {
        outputMuted_ = false;
        pendingMute_ = false;
        events_->add("unmute");
    }

    std::shared_ptr<FakeBackgroundExecutor> executor_;
    std::shared_ptr<EventLog> events_;
    Result result_ = Result::none;
    double seconds_ = 0.0;
    bool outputMuted_ = false;
    bool pendingMute_ = false;
    int prepareCount_ = 0;
    int restoreCalls_ = 0;
    int launchRestoreCalls_ = 0;
};

} // namespace sorvane::fakes
