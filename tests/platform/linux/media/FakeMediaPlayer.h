#pragma once

// Fake MPRIS players on the session bus and the sound output's mute switch, for the media pause
// tests and benchmarks.

#include "RecorderTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace sorvane::test {

/// A `sorvane-test-mpris-player` on the session bus for as long as this object lives, named
/// "org.mpris.MediaPlayer2.<instance>"; `options` as the program takes them ("--desktop-entry",
/// "chromium", "--url", ..., "--pause-fails", ...).
class FakeMediaPlayer {
public:
    /// Returns once the player's name is on the bus.
    FakeMediaPlayer(const std::string& instance, const std::vector<std::string>& options);
    ~FakeMediaPlayer();
    FakeMediaPlayer(const FakeMediaPlayer&) = delete;
    FakeMediaPlayer& operator=(const FakeMediaPlayer&) = delete;

    bool isReady() const { return ready_; }
    /// The commands it received, in order ("Pause", "PlayPause", ...).
    std::vector<std::string> commands() const;

private:
    TemporaryFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

/// Whether the default sink of the sound server at `server` ("unix:…"; empty: the default
/// server) is muted.
bool outputMuted(const std::string& server = {});
void setOutputMuted(bool muted, const std::string& server = {});

} // namespace sorvane::test
