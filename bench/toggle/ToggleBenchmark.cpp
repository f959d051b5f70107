// Whole-process time of `sorvane toggle`: from the moment the process is spawned until the running
// instance (a UnixSocketSingleInstance in this benchmark's process) has the request, and until the
// command has exited. For contrast, the time of `--version` through the full program, which loads
// every library, and through the front, which then hands over to it.
//
//   sorvane_bench_toggle [RUNS] [SORVANE_FRONT] [SORVANE_APP]
//   (defaults: 200 and the binaries of this build; the --version runs are RUNS / 4, at least 10)

#include "platform/linux/ipc/UnixSocketSingleInstance.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process plays the running instance itself and starts the command again and again, so one
// steady clock times both ends. runOnce clears the shared deliveredAt, starts a child and blocks
// until it exits, while the callback given to acquire in main stamps the arrival. Runs must follow
// one another, because there is a single stamp for all of them. main sorts the results into
// failures and samples, and percentile turns the samples into the printed figures.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    // It is -1 when a delivery was expected but none was stamped; main counts that as a failure.
    double untilDelivered = 0; ///< ms; 0 when not measured
    double untilExit = 0;      ///< ms
    // It stays -1 for a child that did not exit normally, such as one ended by a signal.
    int exitCode = -1;
};

// Clock ticks since the clock's epoch, with 0 meaning that nothing has arrived. It is atomic so
// that the callback can store it while runOnce is blocked in waitpid.
std::atomic<Clock::rep> deliveredAt{0};

Timing runOnce(const std::vector<std::string>& argv, bool waitForDelivery) {
    // The pointers borrow from argv, which must outlive the spawn; the list has to end with a null
    // pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // Cleared before the spawn, or a run without delivery would pick up the previous run's stamp.
    deliveredAt.store(0);
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    // There is no PATH search here, so args[0] must be a usable path. Errors come back as the
    // return value, and environ passes on the runtime folder set in main.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "sorvane_bench_toggle: cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const Clock::time_point exited = Clock::now();

    Timing timing;
    timing.untilExit = std::chrono::duration<double, std::milli>(exited - start).count();
    timing.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (waitForDelivery) {
        // onToggle runs before the instance answers, so it has run by the time the command exits.
        const Clock::rep at = deliveredAt.load();
        timing.untilDelivered =
            at == 0
                ? -1
                : std::chrono::duration<double, std::milli>(Clock::duration(at) - start.time_since_epoch())
                      .count();
    }
    return timing;
}

// Takes a copy, so sorting leaves the caller's order alone. The values must not be empty.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const auto rank =
        static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * static_cast<double>(values.size()))));
    // With 200 values, p = 90 gives rank 180 and index 179; p = 0 is raised to rank 1, the
    // minimum.
    return values[std::min(rank, values.size()) - 1];
}

void report(const char* what, const std::vector<double>& values) {
    std::printf("%-44s median %7.2f ms   p90 %7.2f ms   min %7.2f ms   (%zu runs)\n", what,
                percentile(values, 50), percentile(values, 90), percentile(values, 0), values.size());
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string front = argc > 2 ? argv[2] : SORVANE_FRONT;
    const std::string app = argc > 3 ? argv[3] : SORVANE_APP;
    // atoi yields 0 for text that is no number, so that ends here too.
    if (runs < 10) {
        std::fprintf(stderr, "usage: sorvane_bench_toggle [RUNS>=10] [SORVANE_FRONT] [SORVANE_APP]\n");
        return 2;
    }

    char folderTemplate[] = "/tmp/sorvane-bench-toggle.XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path runtime = folderTemplate;
    // Set before the first spawn, since the children inherit it.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int failures = 0;
    {
        // The enclosing block destroys the instance before its folder is removed.
        sorvane::UnixSocketSingleInstance instance(runtime / "Sorvane");
        if (!instance.acquire(
                [](const std::string&) { deliveredAt.store(Clock::now().time_since_epoch().count()); })) {
            std::fprintf(stderr, "sorvane_bench_toggle: the instance lock is taken\n");
            return 1;
        }

        const std::vector<std::string> toggle = {front, "toggle", "--source", "menu"};
        for (int i = 0; i < 5; ++i) {
            runOnce(toggle, true); // warm the page cache
        }
        std::vector<double> delivered;
        std::vector<double> exited;
        for (int i = 0; i < runs; ++i) {
            const Timing timing = runOnce(toggle, true);
            // A failed run adds to neither list, so both keep the same length.
            if (timing.exitCode != 0 || timing.untilDelivered < 0) {
                ++failures;
                continue;
            }
            delivered.push_back(timing.untilDelivered);
            exited.push_back(timing.untilExit);
        }

        // 200 runs give 50, while anything below 44 gives 10.
        const int versionRuns = std::max(10, runs / 4);
        std::vector<double> appVersion;
        std::vector<double> frontVersion;
        runOnce({app, "--version"}, false);
        // Alternating the two programs spreads any drift in machine load over both.
        for (int i = 0; i < versionRuns; ++i) {
            appVersion.push_back(runOnce({app, "--version"}, false).untilExit);
            frontVersion.push_back(runOnce({front, "--version"}, false).untilExit);
        }

        std::printf("front: %s\nfull program: %s\n", front.c_str(), app.c_str());
        if (!delivered.empty()) {
            report("sorvane toggle, spawn -> instance has it", delivered);
            report("sorvane toggle, spawn -> exit", exited);
        }
        report("sorvane-app --version (full program)", appVersion);
        report("sorvane --version (front + execv)", frontVersion);
        if (failures > 0) {
            std::printf("failed toggles: %d\n", failures);
        }
        if (!delivered.empty()) {
            std::printf("target: median <= 10 ms until the instance has it: %s\n",
                        percentile(delivered, 50) <= 10.0 ? "met" : "NOT met");
        }
    }
    std::filesystem::remove_all(runtime);
    // Only failed toggles decide the exit code; a missed target is just printed.
    return failures == 0 ? 0 : 1;
}
