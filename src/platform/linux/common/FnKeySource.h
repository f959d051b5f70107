#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sorvane {

/// Where the state of the Fn key comes from. X11 never sees Fn, so the hotkey controller is handed
/// a source (the evdev watcher) that reports each change of Fn on the main thread.
class FnKeySource {
public:
    /// What `start` found.
    struct StartResult {
        enum class Outcome {
            watching,     ///< at least one keyboard that reports Fn is being read
            noFnKeyboard, ///< no keyboard reports an Fn key; nothing is wrong
            failed,       ///< keyboards report Fn, but none of them could be opened
        };
        Outcome outcome = Outcome::noFnKeyboard;
        /// One readable sentence per keyboard that could not be opened, naming the device, the
        /// reason and what the user can do ("/dev/input/event3: Permission denied — ...").
        std::vector<std::string> problems;
        /// The device paths being read.
        std::vector<std::string> devices;
    };

    virtual ~FnKeySource() = default;

    /// Starts watching and keeps doing so (keyboards plugged in later included) until the source
    /// is destroyed. `onFnChanged(true)` when Fn went down, `(false)` when it came up; key
    /// repeats are not reported. Called once.
    virtual StartResult start(std::function<void(bool down)> onFnChanged) = 0;
};

} // namespace sorvane
