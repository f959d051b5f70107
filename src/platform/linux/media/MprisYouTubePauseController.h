#pragma once

#include "app/platform/Settings.h"
#include "app/platform/YouTubePauseController.h"
#include "platform/linux/media/MediaPlayers.h"
#include "platform/linux/media/OutputMute.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// Pauses what the browsers play when a recording starts, through their MPRIS players, and
/// mutes the sound output as the last resort:
///
/// 1. The running supported browsers are those with a player on the bus.
/// 2. Fast preflight: when the player playing now (the most recently started of those playing)
///    belongs to one of them, it is sent Pause; a pause is confirmed when that player was the
///    browser's and was playing.
/// 3. Otherwise each browser's players count as its tabs when their address is a video site's or
///    unknown (Chromium and Firefox often publish none); each such player that plays is sent
///    Pause. The browser's report, "tabs=N pausedVideos=N errors=N", decides whether the mute is
///    the fallback: tabs, nothing paused, errors.
/// 4. The mute is taken at most once per preparation. A mute of an output that was not muted is
///    also noted in the settings ("YouTubePauseController.pendingMute"), so that an unmute still
///    owed after a crash happens at the next launch; an output the user had muted stays muted.
///
/// Every step is logged. Preparation runs on a worker thread; the restores on the main thread.
class MprisYouTubePauseController final : public YouTubePauseController {
public:
    static constexpr std::string_view pendingMuteKey = "YouTubePauseController.pendingMute";

    MprisYouTubePauseController(std::shared_ptr<MediaPlayers> players, std::shared_ptr<OutputMute> output,
                                std::shared_ptr<Settings> settings);

    std::optional<SystemAudioSnapshot> prepareYouTubeBeforeRecording() override;
    void restoreSystemAudioIfNeeded(const std::optional<SystemAudioSnapshot>& snapshot) override;
    void restorePendingMuteOnLaunchIfNeeded() override;

    /// At the program's exit, after the delegate's own restore: a preparation still running mutes
    /// nothing any more, and a mute it took whose snapshot never reached the delegate is undone.
    void shutDown();

private:
    struct RunningBrowser {
        std::size_t index;
        std::string_view name;
        /// The display identifier of its players (their desktop entry, else their instance).
        std::string displayID;
    };

    /// One preparation's view of the bus: players that did not answer are not asked again.
    struct Preparation {
        std::set<std::string> unresponsive;
        std::vector<MediaPlayer> players();
        MediaPlayers* bus = nullptr;
    };

    bool tryNowPlayingPause(Preparation& preparation, const RunningBrowser& browser, std::string_view reason);
    /// The per-browser report line.
    std::string pauseBrowserPlayers(Preparation& preparation, const RunningBrowser& browser);
    std::optional<SystemAudioSnapshot> muteSystemOutput();
    void unmute(std::string_view logPrefix);

    std::shared_ptr<MediaPlayers> players_;
    std::shared_ptr<OutputMute> output_;
    std::shared_ptr<Settings> settings_;

    /// Guards the mute and its bookkeeping against shutDown() on the main thread.
    std::mutex mutex_;
    bool shutDown_ = false;
    /// A mute taken by this process and not yet undone, and the sink it was taken on.
    bool owesUnmute_ = false;
    std::string mutedSink_;
};

} // namespace sorvane
