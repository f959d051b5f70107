/*
 * Starts the fake player program as a child process and runs pactl to read or set the default
 * sink's mute switch. The constructor gives the child two paths in a temporary folder and blocks
 * until the "ready" file appears; commands() reads the "commands" report afresh on each call. The
 * mute functions share no state with the class and start one pactl per call.
 */
#include "FakeMediaPlayer.h"

#include <gtest/gtest.h>
#include <thread>

namespace sorvane::test {

namespace {

std::vector<std::string> pactl(const std::string& server, std::vector<std::string> arguments) {
    std::vector<std::string> argv{"/usr/bin/pactl"};
    if (!server.empty()) {
        argv.insert(argv.end(), {"--server", server});
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

} // namespace

FakeMediaPlayer::FakeMediaPlayer(const std::string& instance, const std::vector<std::string>& options) {
    const std::filesystem::path ready = folder_.path() / "ready";
    std::vector<std::string> argv{SORVANE_TEST_MPRIS_PLAYER,
                                  "--name",
                                  instance,
                                  "--report",
                                  (folder_.path() / "commands").string(),
                                  "--ready",
                                  ready.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(argv);
    ready_ = process_->waitForFile(ready);
    EXPECT_TRUE(ready_) << instance << " did not get on the bus: " << process_->stderrSoFar();
}

// Members go in reverse order of declaration, so the process object is destroyed while the folder
// its child writes to still exists.
FakeMediaPlayer::~FakeMediaPlayer() = default;

std::vector<std::string> FakeMediaPlayer::commands() const {
    return testing::splitLines(testing::readFile(folder_.path() / "commands"));
}

bool outputMuted(const std::string& server) {
    const auto result = testing::runProcess(pactl(server, {"get-sink-mute", "@DEFAULT_SINK@"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out.find("yes") != std::string::npos;
}

void setOutputMuted(bool muted, const std::string& server) {
    const auto result =
        testing::runProcess(pactl(server, {"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

} // namespace sorvane::test
