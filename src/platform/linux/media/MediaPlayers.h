#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sorvane {

/// One media player on the session bus (an MPRIS player).
struct MediaPlayer {
    /// Its well-known bus name, "org.mpris.MediaPlayer2.<instance>".
    std::string busName;
    /// Its desktop entry name; empty when it names none or could not be asked.
    std::string desktopEntry;
    /// The name it gives itself ("Chromium"); empty when it could not be asked.
    std::string identity;
    /// "Playing", "Paused" or "Stopped"; nullopt when it could not be read.
    std::optional<std::string> playbackStatus;
    /// The address it plays (metadata "xesam:url"); nullopt when it publishes none.
    std::optional<std::string> url;
    /// When it last started playing, as an order: larger is later, 0 unknown (it was playing or
    /// paused before anyone watched).
    std::uint64_t startedOrder = 0;
    /// Its position among the bus's connections: larger joined the bus later.
    std::uint64_t connectionOrder = 0;
    /// Why its state could not be read (an error or no answer in time); empty when it could.
    std::string failure;
    /// It did not answer within the time limit.
    bool unresponsive = false;
};

/// The media players of the session and their pause command. Blocking; callable from any thread.
class MediaPlayers {
public:
    virtual ~MediaPlayers() = default;
    /// Every player with its state, each question within the time limit (asked of all players at
    /// once). A player named in `skip` is not asked (it is reported unresponsive): one that did not
    /// answer once costs its time limit only once.
    virtual std::vector<MediaPlayer> players(const std::set<std::string>& skip) = 0;
    /// Sends the player's Pause command (never PlayPause, which would resume a paused player).
    /// Empty when the player took it; otherwise what went wrong.
    virtual std::string pause(const std::string& busName) = 0;
};

} // namespace sorvane
