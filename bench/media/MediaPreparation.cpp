// The media preparation that runs beside every recording when media control is on, with three
// players on the session bus, in two set-ups:
//
//   preflight: a browser plays a video and is the player playing now: one pause, confirmed.
//   guarded:   a music player started after the video: the guard skips it for each browser,
//              then each browser's players are asked and the video is paused.
//
// Every round pauses the video again (its player stays playing). The output is never muted.
// Run inside scripts/test-session:
//
//   scripts/test-session build/bench/media/sorvane_bench_media_prepare [ROUNDS]

#include "app/DebugLog.h"
#include "fakes/FakeSettings.h"
#include "platform/linux/media/MprisYouTubePauseController.h"
#include "platform/linux/media/PulseOutputMute.h"
#include "platform/linux/media/QtMediaPlayers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// A fake player process, killed at the end.
class Player {
public:
    // Returns only once the child has created its ready file, so players declared one after
    // another start in that order. The process id and the counter keep the file names of this
    // run's players apart.
    explicit Player(const std::vector<std::string>& options) {
        const std::string ready =
            "/tmp/sorvane-bench-media-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::vector<std::string> arguments{SORVANE_TEST_MPRIS_PLAYER, "--ready", ready};
        arguments.insert(arguments.end(), options.begin(), options.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            // execv takes a null-terminated array of mutable char pointers. These point into the
            // child's own copy of arguments, which stays in place until execv replaces the
            // process.
            std::vector<char*> argv;
            for (std::string& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        while (!std::filesystem::exists(ready)) {
            std::this_thread::sleep_for(2ms);
        }
        std::filesystem::remove(ready);
    }
    // Waiting after the signal reaps the child and blocks until it has exited, so a finished
    // set-up leaves no player running beside the next one.
    ~Player() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and wait for the same process a second time.
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

private:
    static inline int counter = 0;
    pid_t pid_ = -1;
};

// Keeps handling Qt events for at least the given time, where a plain sleep would leave them
// queued.
void spin(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
}

// Runs the preparation on a worker thread while this thread keeps handling Qt events, and returns
// the median in milliseconds. Each time includes starting the worker and noticing that it has
// finished.
double measure(sorvane::MprisYouTubePauseController& controller, int rounds, const char* name) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        auto done =
            std::async(std::launch::async, [&] { return controller.prepareYouTubeBeforeRecording(); });
        // A zero wait only polls the future, so the loop goes straight back to the event queue
        // instead of blocking on the worker.
        while (done.wait_for(0s) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        // A true result counts as a mute, which neither set-up should cause, so the run stops
        // rather than report figures for other work.
        if (done.get()) {
            std::fprintf(stderr, "unexpected mute in %s\n", name);
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Outside the measured time: events left over from this round are handled before the next
        // one starts.
        spin(20ms);
    }
    std::sort(times.begin(), times.end());
    // Needs the sorted times and truncates to an index without interpolating: with 50 rounds, 0.5
    // gives 24.5 and so index 24, and 0.9 gives 44.1 and so index 44.
    const auto at = [&](double q) {
        return times.at(static_cast<std::size_t>(q * static_cast<double>(times.size() - 1)));
    };
    std::printf("%-10s rounds %3d   median %7.2f ms   p90 %7.2f ms   min %7.2f ms   max %7.2f ms\n", name,
                rounds, at(0.5), at(0.9), times.front(), times.back());
    return at(0.5);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    QCoreApplication application(argc, argv);
    sorvane::DebugLog::setFileOutputEnabled(false);
    auto players = std::make_shared<sorvane::QtMediaPlayers>();
    sorvane::MprisYouTubePauseController controller(players, std::make_shared<sorvane::PulseOutputMute>(),
                                                    std::make_shared<sorvane::fakes::FakeSettings>());
    const std::string video = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    {
        Player browser({"--name", "chromium.instance101", "--desktop-entry", "chromium", "--url", video,
                        "--stays-playing"});
        Player other({"--name", "firefox.instance_1_2", "--desktop-entry", "firefox", "--url",
                      "https://example.org/news", "--status", "Paused"});
        // Paused, so the video is the only one of the three that is playing.
        Player music(
            {"--name", "rhythmbox", "--desktop-entry", "org.gnome.Rhythmbox3", "--status", "Paused"});
        spin(200ms);
        measure(controller, rounds, "preflight");
    }
    {
        Player browser({"--name", "chromium.instance102", "--desktop-entry", "chromium", "--url", video,
                        "--stays-playing"});
        Player other({"--name", "firefox.instance_1_3", "--desktop-entry", "firefox", "--url",
                      "https://example.org/news", "--status", "Paused"});
        // Lets the video's start be handled before the music player exists, so that the music is
        // the later of the two to start playing.
        spin(100ms);
        Player music(
            {"--name", "rhythmbox", "--desktop-entry", "org.gnome.Rhythmbox3", "--status", "Playing"});
        spin(200ms);
        measure(controller, rounds, "guarded");
    }
    return 0;
}
