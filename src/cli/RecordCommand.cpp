/*
 * Records the microphone into a file named on the command line and shows a live level bar while it
 * does. The arguments and the destination are checked first; then one loop polls a signal pipe,
 * standard input and the clock until something ends the recording. The recorder writes to a path
 * of its own, and the file moves to the destination only after the recorder has stopped without a
 * write failure, so a failed recording leaves an existing destination untouched. The signal
 * handlers go in before the recorder starts and stay until the command returns, which keeps Ctrl+C
 * from cutting off the final move.
 */
#include "cli/Commands.h"
#include "core/audio/AudioLevelNormalizer.h"
#include "core/audio/UploadFormat.h"
#include "core/util/Text.h"
#include "platform/linux/recorder/RecorderController.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sorvane::cli {

namespace {

namespace fs = std::filesystem;

void printRecordUsage(std::FILE* out) {
    std::fprintf(out, "Usage: sorvane record FILE [--seconds N]\n"
                      "\n"
                      "Records the microphone (the sound server's default input) the way the application\n"
                      "does: 16 kHz mono AAC in an MPEG-4 audio file (.m4a), or, when FILE ends in .ogg\n"
                      "or .flac, Opus in an Ogg file or FLAC (the formats of upload-format). A level bar\n"
                      "runs on the terminal while it records. Recording stops after N seconds, when Enter\n"
                      "is pressed, or on Ctrl+C; the finished recording is then moved to FILE (an existing\n"
                      "FILE is replaced).\n"
                      "\n"
                      "Options:\n"
                      "  --seconds N   stop after N seconds (a positive number, fractions allowed)\n"
                      "  -h, --help    show this help\n"
                      "  --            treat the next argument as FILE even if it starts with '-'\n"
                      "\n"
                      "Exit status: 0 recorded, 1 failure (the reason on standard error; a recording cut\n"
                      "short by the sound server is still saved, one whose file could not be written\n"
                      "(disk full, file size limit) is not), 2 usage error.\n");
}

int usageError(const std::string& problem) {
    std::fprintf(stderr, "sorvane record: %s\n\n", problem.c_str());
    printRecordUsage(stderr);
    return exitUsage;
}

// For problems that are not the command line's fault: the reason alone, without the usage text,
// and status 1 instead of 2.
int failure(const std::string& message) {
    std::fprintf(stderr, "sorvane record: %s\n", message.c_str());
    return exitFailure;
}

// Accepts the text only if the whole of it is a finite number above zero. from_chars stops at the
// first character it cannot use, so "2.5" passes while "2.5s" fails the ptr != end test. It also
// reads "inf" and "nan", which is why isfinite is checked, and it ignores the locale, so the
// decimal sign is a point everywhere.
std::optional<double> parseSeconds(const std::string& text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0.0) {
        return std::nullopt;
    }
    return value;
}

/// Ctrl+C and termination requests become a byte on a pipe, so the wait loop sees them with
/// poll() and finishes the file instead of dying half-way.
class StopSignals {
public:
    // Without a pipe no handler is installed: readEnd() then gives -1, which poll() skips, and
    // Ctrl+C keeps the effect it had before.
    StopSignals() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        // Set before the handlers are installed, so the first signal already finds a descriptor to
        // write to.
        writeEnd = fds_[1];
        struct sigaction action {};
        action.sa_handler = &StopSignals::handle;
        sigemptyset(&action.sa_mask);
        // Lets interrupted reads and writes, such as those of the final copy, resume by
        // themselves. poll() returns EINTR in spite of this flag, so the wait loop still has to
        // expect it.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &previousInt_);
        ::sigaction(SIGTERM, &action, &previousTerm_);
    }
    // The order matters: the old handlers come back first, then writeEnd is cleared, and only then
    // are the descriptors closed. Otherwise a late signal could write to a closed or reused
    // descriptor.
    ~StopSignals() {
        if (fds_[0] < 0) {
            return;
        }
        ::sigaction(SIGINT, &previousInt_, nullptr);
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
        writeEnd = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int readEnd() const { return fds_[0]; }

private:
    // Runs in signal context, so it may use only async-signal-safe calls such as write(). The pipe
    // is non-blocking: if it is full the byte is lost, which does no harm because the read end is
    // readable already. errno is put back since the signal may land between a failed call and the
    // test of its errno.
    static void handle(int) {
        const int savedErrno = errno;
        if (writeEnd >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(writeEnd, &byte, 1);
        }
        errno = savedErrno;
    }

    // Static because a signal handler gets no object pointer; so only one StopSignals can be in
    // use at a time.
    static inline volatile int writeEnd = -1;
    int fds_[2] = {-1, -1};
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

/// The live level line on a terminal: "[#####---------] -23.4 dBFS   3.2 s".
class LevelBar {
public:
    LevelBar() : enabled_(::isatty(STDERR_FILENO) == 1) {}

    // Does nothing when standard error is not a terminal, which keeps carriage returns out of
    // logs; drawn_ then stays false and clear() is silent too.
    void draw(const std::optional<MeterReading>& meters, double elapsedSeconds) {
        if (!enabled_) {
            return;
        }
        constexpr int width = 30;
        double level = 0.0;
        // Shown while there is no reading yet, together with an empty bar.
        float peak = -160.0f;
        if (meters) {
            level = std::clamp(AudioLevelNormalizer::normalizedLevel(meters->averagePower, meters->peakPower),
                               0.0, 1.0);
            peak = meters->peakPower;
        }
        // A level of 0.5 fills 15 of the 30 cells. The clamp above keeps this between 0 and 30, so
        // the fills below stay inside the array.
        const int filled = static_cast<int>(std::lround(level * width));
        char bar[width + 1];
        std::fill(bar, bar + filled, '#');
        std::fill(bar + filled, bar + width, '-');
        bar[width] = '\0';
        std::fprintf(stderr, "\r[%s] %6.1f dBFS %7.1f s", bar, static_cast<double>(peak), elapsedSeconds);
        std::fflush(stderr);
        drawn_ = true;
    }

    // Erases the line so that the next message starts on a clean one; waitForStop calls it before
    // each return.
    void clear() {
        if (drawn_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            drawn_ = false;
        }
    }

private:
    bool enabled_;
    bool drawn_ = false;
};

enum class StopReason { seconds, enter, signal, interrupted };

const char* stopText(StopReason reason) {
    switch (reason) {
    case StopReason::seconds:
        return "time is up";
    case StopReason::enter:
        return "stopped with Enter";
    case StopReason::signal:
        return "stopped by a signal";
    case StopReason::interrupted:
        return "interrupted";
    }
    return "stopped";
}

/// Waits, drawing the level bar 24 times a second, until one of the stop conditions holds.
StopReason waitForStop(RecorderController& recorder, std::optional<double> seconds, int signalFd) {
    using Clock = std::chrono::steady_clock;
    // A steady clock, so setting the system time during a recording does not change its length.
    const Clock::time_point start = Clock::now();
    LevelBar bar;
    // A terminal is read only from the foreground: a background job that reads it is stopped.
    bool watchStdin = ::isatty(STDIN_FILENO) != 1 || ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Tested before the time limit, so a recording that broke off is reported as interrupted
        // even when its time is up as well.
        if (recorder.interruptionReason()) {
            bar.clear();
            return StopReason::interrupted;
        }
        if (seconds && elapsed >= *seconds) {
            bar.clear();
            return StopReason::seconds;
        }
        bar.draw(recorder.currentMeters(), elapsed);

        // Integer division gives 41 ms a frame. Near the end the wait shrinks to what is left,
        // rounded up so the loop does not wake just short of the limit: 2 s asked and 1.9925 s
        // elapsed gives 8 ms.
        int timeoutMs = 1000 / 24;
        if (seconds) {
            timeoutMs = std::clamp(static_cast<int>(std::ceil((*seconds - elapsed) * 1000.0)), 0, timeoutMs);
        }
        // poll() ignores an entry whose descriptor is -1, so standard input drops out without
        // changing the array.
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {watchStdin ? STDIN_FILENO : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            watchStdin = false; // keep recording on the clock and the signals alone
            continue;
        }
        // A timeout or an interrupted wait: go round to redraw and test the clock. After a signal
        // the byte is still in the pipe, so the next poll() reports it.
        if (ready <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            bar.clear();
            return StopReason::signal;
        }
        // Hang-up and error count as well as data: the read below then finds the end or the
        // failure and stops the watching, where an ignored condition would make poll() return at
        // once on each pass.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // Only a line feed stops the recording; other input is read and discarded.
            if (n > 0 && std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) {
                bar.clear();
                return StopReason::enter;
            }
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // End of input (for example < /dev/null): Enter can no longer come.
                watchStdin = false;
            }
        }
    }
}

/// Moves the finished recording to `target`: a rename, or across file systems a copy into a
/// private file beside the target that is renamed over it only when complete.
void moveRecording(const fs::path& from, const fs::path& target) {
    if (::rename(from.c_str(), target.c_str()) == 0) {
        return;
    }
    // Only a move between file systems is worth a copy. Other errors, such as a missing
    // permission, are reported with the recording still in place.
    if (errno != EXDEV) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot move the recording to " + target.string());
    }
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // In the target's own folder, so the last rename stays within one file system and replaces the
    // target in one step. mkstemp needs the six X at the end and overwrites them with the name it
    // chose.
    std::string partial = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int out = ::mkstemp(partial.data());
    if (out < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a file in " + folder.string());
    }
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // Holds the first failure from here on. Each later step runs only while it is 0, but both
    // descriptors are closed either way.
    int error = in < 0 ? errno : 0;
    char buffer[64 * 1024];
    while (error == 0) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        // write() may take less than it was given: if 65536 bytes were read and 40000 written, the
        // next turn sends the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                error = errno;
                break;
            }
            done += w;
        }
    }
    if (in >= 0) {
        ::close(in);
    }
    // Some file systems report a failed write only on close, so this result decides whether the
    // copy may replace the target.
    if (::close(out) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(partial.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    // The half-made copy goes and the source stays; recordCommand relies on that when it tells the
    // user where the recording is kept.
    if (error != 0) {
        ::unlink(partial.c_str());
        throw std::system_error(error, std::generic_category(),
                                "cannot copy the recording to " + target.string());
    }
    ::unlink(from.c_str());
}

} // namespace

int recordCommand(const std::vector<std::string>& args) {
    std::optional<std::string> file;
    std::optional<double> seconds;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && (arg == "-h" || arg == "--help")) {
            printRecordUsage(stdout);
            return exitSuccess;
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && (arg == "--seconds" || arg.starts_with("--seconds="))) {
            std::string value;
            if (arg == "--seconds") {
                if (i + 1 >= args.size()) {
                    return usageError("--seconds needs a number");
                }
                // Takes the next argument whatever it looks like, so "--seconds -5" is refused as
                // a number and not as an unknown option.
                value = args[++i];
            } else {
                value = arg.substr(std::strlen("--seconds="));
            }
            seconds = parseSeconds(value);
            if (!seconds) {
                return usageError("--seconds needs a positive number of seconds, not '" + value + "'");
            }
            continue;
        }
        // A lone "-" is no option; it falls through and becomes the file name.
        if (!optionsEnded && arg.size() > 1 && arg.front() == '-') {
            return usageError("unknown option '" + arg + "'");
        }
        if (file) {
            return usageError("only one FILE can be recorded at a time");
        }
        file = arg;
    }
    if (!file) {
        return usageError("missing FILE");
    }
    if (file->empty()) {
        return usageError("FILE is empty");
    }

    // Check the destination before recording, so a typo does not cost the recording.
    const fs::path target(*file);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    // With the error code overload a folder that cannot be examined counts as missing instead of
    // throwing.
    if (!fs::is_directory(folder, ec)) {
        return failure("the folder " + folder.string() + " does not exist");
    }
    if (fs::is_directory(target, ec)) {
        return failure(target.string() + " is a folder; give a file name");
    }

    // Before the recorder starts: a Ctrl+C during the start waits in the pipe and ends the loop on
    // its first poll().
    StopSignals stopSignals;
    // The file's name chooses the format: .ogg (or .opus) Opus, .flac FLAC, anything else AAC.
    RecorderController recorder([format = uploadFormatOfFile(target)] { return format; });
    fs::path recording;
    try {
        recording = recorder.startRecording();
    } catch (const std::exception& e) {
        return failure(std::string("cannot start recording: ") + e.what());
    }
    if (seconds) {
        std::fprintf(stderr, "Recording for %g s; press Enter or Ctrl+C to stop sooner.\n", *seconds);
    } else {
        std::fprintf(stderr, "Recording; press Enter or Ctrl+C to stop.\n");
    }

    const StopReason reason = waitForStop(recorder, seconds, stopSignals.readEnd());
    const std::optional<fs::path> finished = recorder.stopRecording();
    // Asked again after the stop, so an interruption that came after the loop had ended for
    // another reason still counts.
    const std::optional<std::string> interruption = recorder.interruptionReason();
    // The cast keeps the fraction: at 16 kHz, 40000 frames are 2.5 s.
    const double captured =
        static_cast<double>(recorder.capturedFrameCount()) / RecorderController::sampleRate;
    if (const std::optional<std::string> writeFailure = recorder.writeFailure(); writeFailure || !finished) {
        // The recorder has removed the unreadable file; FILE is left as it was.
        return failure(text::format("the recording could not be written (%s); nothing was saved, %.2f s "
                                    "captured are lost",
                                    writeFailure ? writeFailure->c_str() : "no file", captured));
    }

    try {
        moveRecording(recording, target);
    } catch (const std::exception& e) {
        return failure(std::string(e.what()) + "; the recording is kept at " + recording.string());
    }
    // The file is in place by now, yet the status is 1, so a script can tell a recording cut short
    // from a whole one.
    if (interruption) {
        std::fprintf(stderr,
                     "sorvane record: recording interrupted: %s; saved the %.2f s captured before it to %s\n",
                     interruption->c_str(), captured, target.c_str());
        return exitFailure;
    }
    std::fprintf(stderr, "Saved %.2f s to %s (%s)\n", captured, target.c_str(), stopText(reason));
    return exitSuccess;
}

} // namespace sorvane::cli
