#pragma once

#include <optional>

namespace sorvane {

/// The record of a mute that must be undone: whether the system output was already muted before
/// the media pause muted it. An absent snapshot means there is nothing to undo.
struct SystemAudioSnapshot {
    bool wasMuted = false;
    friend bool operator==(const SystemAudioSnapshot&, const SystemAudioSnapshot&) = default;
};

/// Pauses video playing in the browsers when a recording starts, muting the system output as a
/// last resort, and undoes that mute afterwards. It keeps a persistent note of an unmute still
/// owed, so a crash does not leave the output muted. Writes its own log lines.
class YouTubePauseController {
public:
    virtual ~YouTubePauseController() = default;

    /// Blocking, may take seconds; called on a worker thread. Returns a snapshot when it muted the
    /// system output, absent otherwise. Never throws.
    virtual std::optional<SystemAudioSnapshot> prepareYouTubeBeforeRecording() = 0;
    /// Unmutes when the snapshot says the output was not muted before; nothing for an absent
    /// snapshot or one whose output the user had muted. Main thread.
    virtual void restoreSystemAudioIfNeeded(const std::optional<SystemAudioSnapshot>& snapshot) = 0;
    /// Unmutes when an earlier run muted the output and never undid it. Main thread, at launch.
    virtual void restorePendingMuteOnLaunchIfNeeded() = 0;
};

} // namespace sorvane
