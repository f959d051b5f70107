/*
 * Silences YouTube in the supported browsers before a recording and lifts its own mute afterwards.
 * A preparation first tries to pause whatever plays now; if that is not confirmed, it pauses each
 * browser's players one by one, and the text summary of that pass decides whether to try the
 * current player again and, failing that, to mute the system output. A mute made here is a debt,
 * kept in members under mutex_ and as a flag in the settings. The debt is settled by the restore
 * after the recording, by shutDown, or at the next launch.
 */
#include "platform/linux/media/MprisYouTubePauseController.h"

#include "app/DebugLog.h"
#include "core/media/MediaRemotePauseSuccessDecision.h"
#include "core/media/YouTubePauseFallbackDecision.h"
#include "core/media/YouTubeURLDetector.h"
#include "core/util/Text.h"
#include "platform/linux/media/SupportedBrowsers.h"

#include <algorithm>

namespace sorvane {

namespace {

// Compared with an optional status below: a status that could not be read is unequal to it, so
// such a player never counts as playing.
constexpr std::string_view playing = "Playing";

std::string optionalText(const std::optional<std::string>& value) {
    return value ? *value : "nil";
}

std::string optionalText(std::optional<bool> value) {
    return value ? text::boolText(*value) : "nil";
}

bool belongsTo(const MediaPlayer& player, const std::size_t browserIndex) {
    return supportedBrowserIndex(player.busName, player.desktopEntry, player.identity) == browserIndex;
}

/// The player playing now: of those playing, the one that started last (the one that joined the
/// bus last when that is not known); when none plays, the one that started last. nullptr: none.
const MediaPlayer* nowPlaying(const std::vector<MediaPlayer>& players) {
    const MediaPlayer* best = nullptr;
    // The start order decides and the connection order only breaks ties, such as two players that
    // both have 0. For example, (3, 1) is later than (0, 9).
    auto later = [](const MediaPlayer& a, const MediaPlayer& b) {
        return std::pair(a.startedOrder, a.connectionOrder) > std::pair(b.startedOrder, b.connectionOrder);
    };
    for (const MediaPlayer& player : players) {
        if (player.playbackStatus == playing && (best == nullptr || later(player, *best))) {
            best = &player;
        }
    }
    if (best != nullptr) {
        return best;
    }
    // Reached only when nothing plays. A player that was already paused before anyone watched has
    // startedOrder 0 and is passed over, so the result can be nullptr although players exist.
    for (const MediaPlayer& player : players) {
        if (player.startedOrder > 0 && player.playbackStatus && (best == nullptr || later(player, *best))) {
            best = &player;
        }
    }
    return best;
}

} // namespace

// Lists the players afresh on each call and adds those that did not answer to the skip set handed
// to the next call. The set lasts as long as the Preparation, so a new recording asks everyone
// again.
std::vector<MediaPlayer> MprisYouTubePauseController::Preparation::players() {
    std::vector<MediaPlayer> found = bus->players(unresponsive);
    for (const MediaPlayer& player : found) {
        if (player.unresponsive) {
            unresponsive.insert(player.busName);
        }
    }
    return found;
}

MprisYouTubePauseController::MprisYouTubePauseController(std::shared_ptr<MediaPlayers> players,
                                                         std::shared_ptr<OutputMute> output,
                                                         std::shared_ptr<Settings> settings)
    : players_(std::move(players)), output_(std::move(output)), settings_(std::move(settings)) {}

// Returns a snapshot only when the mute command reached a sound server. After a mere pause, or
// with nothing to do, it returns nullopt, which makes the later restore a no-op.
std::optional<SystemAudioSnapshot> MprisYouTubePauseController::prepareYouTubeBeforeRecording() {
    Preparation preparation;
    preparation.bus = players_.get();

    const std::vector<MediaPlayer> players = preparation.players();
    std::vector<RunningBrowser> running;
    const auto browsers = supportedBrowsers();
    // Gives at most one entry per browser, in the order of supportedBrowsers(). The display ID
    // comes from the browser's first matching player, even if it has several.
    for (std::size_t index = 0; index < browsers.size(); ++index) {
        const auto player =
            std::ranges::find_if(players, [&](const MediaPlayer& p) { return belongsTo(p, index); });
        if (player != players.end()) {
            running.push_back(
                {index, browsers[index].name, playerDisplayID(player->busName, player->desktopEntry)});
        }
    }
    if (running.empty()) {
        DebugLog::write("youtube pause skipped no supported browser running");
        return std::nullopt;
    }

    // The first confirmed pause ends the whole preparation: the remaining browsers are not tried
    // and nothing is muted.
    for (const RunningBrowser& browser : running) {
        if (tryNowPlayingPause(preparation, browser, "fast-preflight")) {
            return std::nullopt;
        }
    }

    std::optional<SystemAudioSnapshot> snapshot;
    // Limits the preparation to one mute. A second one would find the output already muted by the
    // first, and its snapshot, with wasMuted true, would keep the restore from unmuting.
    bool muted = false;
    for (const RunningBrowser& browser : running) {
        const std::string output = pauseBrowserPlayers(preparation, browser);
        DebugLog::write(text::concat({"youtube pause browser=", browser.name, " status=0 output=", output}));
        if (muted || YouTubePauseFallbackDecision::fallbackAction(output) !=
                         YouTubePauseFallbackAction::tryMediaRemotePause) {
            continue;
        }
        if (tryNowPlayingPause(preparation, browser, "apple-script-fallback")) {
            continue;
        }
        // Marks the attempt, not its success: the browsers that follow are still paused player by
        // player, but get no further fallback.
        muted = true;
        snapshot = muteSystemOutput();
        DebugLog::write(text::concat({"youtube pause fallback=system-output-muted browser=", browser.name,
                                      " reason=media-remote-pause-unavailable"}));
    }
    return snapshot;
}

// Pauses the player playing now if it belongs to the browser, and returns whether that counts as
// confirmed. The state is read before the command and not again after it, so the verdict rests on
// the earlier state and on whether the command was taken.
bool MprisYouTubePauseController::tryNowPlayingPause(Preparation& preparation, const RunningBrowser& browser,
                                                     std::string_view reason) {
    const std::vector<MediaPlayer> players = preparation.players();
    const MediaPlayer* current = nowPlaying(players);
    std::optional<std::string> displayID;
    std::optional<bool> isPlaying;
    std::string target;
    if (current != nullptr) {
        displayID = playerDisplayID(current->busName, current->desktopEntry);
        isPlaying = current->playbackStatus == playing;
        target = current->busName;
    }
    DebugLog::write(text::concat({"youtube pause media-remote reason=", reason,
                                  " snapshot displayID=", optionalText(displayID),
                                  " isPlayied=", optionalText(isPlaying), " target=", browser.displayID}));
    // Keeps the command from going to another application: a current player with a different
    // display ID is left alone, and the caller goes on to its next step.
    if (displayID && *displayID != browser.displayID) {
        DebugLog::write(text::concat({"youtube pause media-remote-pause skipped reason=", reason,
                                      " browser=", browser.name, " guardedDisplayID=", *displayID}));
        return false;
    }
    // Without a player playing now there is nobody to send the command to: not sent.
    bool sent = false;
    if (!target.empty()) {
        const std::string failure = players_->pause(target);
        sent = failure.empty();
        if (!sent) {
            DebugLog::write(
                text::concat({"youtube pause media-remote-pause error player=", target, " error=", failure}));
        }
    }
    const bool confirmed =
        MediaRemotePauseSuccessDecision::isConfirmedPause(sent, displayID, isPlaying, browser.displayID);
    DebugLog::write(text::concat({"youtube pause media-remote-pause reason=", reason,
                                  " browser=", browser.name, " sent=", text::boolText(sent), " confirmed=",
                                  text::boolText(confirmed), " guardedDisplayID=", optionalText(displayID)}));
    return confirmed;
}

// Pauses the browser's playing players that may hold a YouTube video and returns the counts as
// text. The caller passes this text to YouTubePauseFallbackDecision, which sees nothing else of
// the outcome, so its format matters beyond the log.
std::string MprisYouTubePauseController::pauseBrowserPlayers(Preparation& preparation,
                                                             const RunningBrowser& browser) {
    long long tabs = 0;
    long long paused = 0;
    long long errors = 0;
    for (const MediaPlayer& player : preparation.players()) {
        if (!belongsTo(player, browser.index)) {
            continue;
        }
        // A player whose address is unknown counts as a video's: the point is that nothing the
        // microphone would hear keeps playing.
        if (player.url && !YouTubeURLDetector::isYouTubeURL(*player.url)) {
            continue;
        }
        // Counted before the state is checked, so players that are already paused or could not be
        // read are included. One player paused here, one already paused and one unreadable give
        // "tabs=3 pausedVideos=1 errors=1".
        ++tabs;
        if (!player.failure.empty()) {
            DebugLog::write(
                text::concat({"youtube pause player=", player.busName, " error=", player.failure}));
            ++errors;
            continue;
        }
        if (player.playbackStatus != playing) {
            continue;
        }
        const std::string failure = players_->pause(player.busName);
        if (failure.empty()) {
            ++paused;
        } else {
            DebugLog::write(text::concat({"youtube pause player=", player.busName, " error=", failure}));
            ++errors;
        }
    }
    return "tabs=" + std::to_string(tabs) + " pausedVideos=" + std::to_string(paused) +
           " errors=" + std::to_string(errors);
}

// Mutes the output and notes whether an unmute is owed. Returns the earlier mute state, or nullopt
// when shutting down or when no sound server was reached.
std::optional<SystemAudioSnapshot> MprisYouTubePauseController::muteSystemOutput() {
    const std::lock_guard lock(mutex_);
    // shutDown has already settled the debt by then, so a new mute would outlast the process.
    if (shutDown_) {
        DebugLog::write("youtube pause system-output-muted=false reason=shutting-down");
        return std::nullopt;
    }
    const OutputMute::State before = output_->state();
    // A state that cannot be read counts as not muted.
    const bool previousMuted = before.muted.value_or(false);
    // Passes the sink whose state was just read, so that previousMuted and the mute refer to the
    // same output.
    const OutputMute::CommandResult result = output_->setMuted(true, before.sink);
    const int status = result.succeeded ? 0 : -1;
    if (!result.reached) {
        // The command never reached a sound server, so nothing changed and nothing is owed.
        DebugLog::write(text::concat({"youtube pause system-output-muted=false previousMuted=",
                                      text::boolText(previousMuted), " status=-1 output=", result.failure}));
        return std::nullopt;
    }
    // An output that was muted before stays the user's business and creates no debt. Otherwise the
    // debt is noted even if the command reached the server but reported failure. The settings flag
    // is for the next launch, owesUnmute_ for shutDown, and mutedSink_ tells unmute where to send
    // its command.
    if (!previousMuted) {
        settings_->setBool(std::string(pendingMuteKey), true);
        owesUnmute_ = true;
        mutedSink_ = result.sink;
    }
    DebugLog::write(
        text::concat({"youtube pause system-output-muted=true previousMuted=", text::boolText(previousMuted),
                      " status=", std::to_string(status), " output=", result.failure}));
    return SystemAudioSnapshot{previousMuted};
}

// Unmutes the noted sink and clears the debt once a sound server was reached, whether or not the
// command succeeded. The caller holds mutex_.
void MprisYouTubePauseController::unmute(std::string_view logPrefix) {
    const OutputMute::CommandResult result = output_->setMuted(false, mutedSink_);
    if (result.reached) {
        settings_->remove(std::string(pendingMuteKey));
        owesUnmute_ = false;
        mutedSink_.clear();
    }
    // Otherwise no sound server heard it (it is restarting, say, and may bring the mute back from
    // its saved state): the debt stays noted, for the exit and the next launch.
    DebugLog::write(text::concat({logPrefix, " system-output-muted=false status=",
                                  result.succeeded ? "0" : "-1", " output=", result.failure}));
}

void MprisYouTubePauseController::restoreSystemAudioIfNeeded(
    const std::optional<SystemAudioSnapshot>& snapshot) {
    // No snapshot means no mute was made for this recording; wasMuted means the output was muted
    // beforehand and has to stay so.
    if (!snapshot || snapshot->wasMuted) {
        return;
    }
    const std::lock_guard lock(mutex_);
    unmute("youtube pause restore");
}

// Settles a debt left in the settings, for example when the process ended before its unmute. If no
// sound server is reached now either, the flag stays for another launch.
void MprisYouTubePauseController::restorePendingMuteOnLaunchIfNeeded() {
    if (settings_->boolValue(std::string(pendingMuteKey)) != true) {
        return;
    }
    const std::lock_guard lock(mutex_);
    unmute("youtube pause launch-restore");
}

// Sets the flag and checks the debt under one lock, so a mute on another thread either finishes
// first and is lifted here, or comes later and is refused.
void MprisYouTubePauseController::shutDown() {
    const std::lock_guard lock(mutex_);
    shutDown_ = true;
    if (owesUnmute_) {
        unmute("youtube pause exit-restore");
    }
}

} // namespace sorvane
