#pragma once

// Helpers shared by the recorder and `sorvane record` tests: temporary folders and environment,
// child processes, ffprobe, a tone player and a private sound server.

#include "support/ChildProcess.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct pa_simple;

namespace sorvane::test {

using TemporaryFolder = sorvane::testing::TemporaryFolder;

/// The entries of the folder named like recording files ("Sorvane-…"), sorted.
std::vector<std::string> recordingFiles(const TemporaryFolder& folder);

/// Sets or unsets environment variables and restores every one of them at the end of the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct ProcessResult {
    int exitCode = -1;  ///< -1 when the process was killed by a signal
    int termSignal = 0; ///< the signal that ended it, 0 for a normal exit
    std::string out;
    std::string err;
};

/// A child process with pipes on its standard streams; the output is read on threads so the
/// child can never block on a full pipe.
class ChildProcess {
public:
    using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
    explicit ChildProcess(const std::vector<std::string>& argv, const EnvironmentChanges& changes = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void writeStdin(std::string_view text);
    void closeStdin();
    void sendSignal(int signal);
    std::string stderrSoFar() const;
    /// Closes standard input, waits for the exit and returns what it wrote.
    ProcessResult wait();
    /// Waits at most `limit` for the exit; nullopt when the child still runs.
    std::optional<ProcessResult> waitFor(std::chrono::milliseconds limit);
    /// True while the child has not exited.
    bool isRunning();
    /// Waits until `file` exists (a program says it is ready by writing it), at most `limit` and
    /// no longer than the child runs; whether it exists.
    bool waitForFile(const std::filesystem::path& file,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
    int pid() const { return pid_; }

private:
    ProcessResult finish(int status);
    int pid_ = -1;
    int stdin_ = -1;
    std::optional<ProcessResult> result_;
    struct Output {
        mutable std::mutex mutex;
        std::string out, err;
    };
    std::shared_ptr<Output> output_;
    std::thread outReader_, errReader_;
};

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const ChildProcess::EnvironmentChanges& changes = {});

/// What ffprobe says about the first audio stream of a file.
struct AudioProbe {
    std::string formatName;
    std::string codecName;
    std::string profile;
    int sampleRate = 0;
    int channels = 0;
    std::int64_t durationTs = -1; ///< in the stream's time base
    double durationSeconds = -1.0;
};
/// Throws std::runtime_error (with ffprobe's message) when the file cannot be read.
AudioProbe probeAudioFile(const std::filesystem::path& file);

/// Plays a sine tone, or silence, into a PulseAudio server's default sink for as long as it
/// lives, with a 100 ms buffer: a change of amplitude is heard within about that time.
///
/// It also keeps a null sink punctual. An idle null sink renders up to two seconds ahead, and a
/// recording of its monitor that starts then gets its first audio only when that time has
/// passed; with this low-latency stream playing, the sink renders in small steps. The
/// constructor returns once the server's default source delivers audio again, so keep one player
/// for the whole test process rather than one per test.
class TonePlayer {
public:
    /// `server`: a PulseAudio server address, or empty for the default server.
    explicit TonePlayer(double frequency = 1000.0, const std::string& server = {});
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    /// Peak amplitude of the tone (full scale 1.0); 0 plays digital silence.
    void setAmplitude(float amplitude) { amplitude_.store(amplitude); }
    /// True once the first chunk has been accepted by the server.
    bool isPlaying() const { return playing_.load(); }

private:
    void run();

    double frequency_;
    std::atomic<float> amplitude_{0.0f};
    std::atomic<bool> stop_{false};
    std::atomic<bool> playing_{false};
    pa_simple* connection_ = nullptr;
    std::thread thread_;
};

/// A PulseAudio server of the test's own, on a socket in a private folder, off the session bus.
class PrivatePulseServer {
public:
    enum class Devices {
        none,       ///< no sink and no source at all
        nullSink,   ///< one null sink whose monitor is the default source
        microphone, ///< the null sink, and a source fed by its monitor that stands in for a microphone
    };
    /// `socketPath`: where the server listens (a server started again at the same path is found
    /// by the same address); empty: a socket in the server's own folder.
    explicit PrivatePulseServer(Devices devices, const std::filesystem::path& socketPath = {});
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    /// The address for PULSE_SERVER: "unix:<socket>".
    const std::string& address() const { return address_; }
    /// Kills the server at once (SIGKILL) and reaps it.
    void kill();

private:
    TemporaryFolder folder_;
    std::string address_;
    int pid_ = -1;
};

} // namespace sorvane::test
