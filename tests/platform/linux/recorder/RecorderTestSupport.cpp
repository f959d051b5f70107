/*
 * Gives the recorder tests their surroundings: child processes with captured output, environment
 * changes that undo themselves, file inspection through ffprobe, a steady sine player and a sound
 * server of their own. A child's output is drained by two threads into a locked buffer, and each
 * way of waiting for it ends in one place that joins those threads and caches the result. The file
 * probe and the server's readiness check are built on such children. The player runs its own
 * thread, steered through atomics, and the server is spawned directly and must be reaped by the
 * object that started it.
 */
#include "RecorderTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <numbers>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

// POSIX leaves this declaration to the program that uses the variable.
extern char** environ;

namespace sorvane::test {

namespace {

// Takes the code from errno, so a caller whose function returns the error instead, as posix_spawnp
// does, has to store it there first.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Builds a child's environment without touching that of this process. Inherited entries named in
// `changes` are left out first, so a new value cannot end up beside the old one, and a change
// without a value simply removes the variable. With {"DISPLAY", nullopt}, an inherited
// "DISPLAY=:0" is dropped and nothing is added.
std::vector<std::string> environmentWith(const ChildProcess::EnvironmentChanges& changes) {
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const auto& change) { return change.first == name; });
        if (!changed) {
            result.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

// The result points into the given strings, so they must outlive it and stay unmodified until the
// spawn call has returned. The closing null pointer marks the end of the list for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Runs on a reader thread until end of file or an error, then closes the descriptor, which it
// owns. The mutex is taken only for the append: held across the blocking read, it would lock out
// anyone asking for the output so far.
void readAll(int fd, std::string* into, std::mutex* mutex) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(*mutex);
        into->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

} // namespace

// ---- TemporaryFolder -------------------------------------------------------------------------

std::vector<std::string> recordingFiles(const TemporaryFolder& folder) {
    std::vector<std::string> names = folder.entries();
    std::erase_if(names, [](const std::string& n) { return !n.starts_with("Sorvane-"); });
    return names;
}

// ---- ScopedEnvironment -----------------------------------------------------------------------

ScopedEnvironment::~ScopedEnvironment() {
    // Undone in reverse because one name may have been set several times. If a variable was 1,
    // then set to 2 and to 3, the saved values are 1 and 2. Going backwards restores 2 and then 1,
    // while going forwards would leave 2.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // A variable that was not set is kept apart from an empty one, so that it is removed again on
    // restore and not left behind as an empty string.
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

// ---- ChildProcess ----------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvironmentChanges& changes)
    : output_(std::make_shared<Output>()) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2 below
    // do not inherit the flag. Without it the child would hold the write end of its own stdin and
    // never see end of file there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with default signal dispositions and nothing blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set take effect only if their flags are set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(changes);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    // Returns the error number instead of setting errno, and looks the program up in PATH.
    const int rc = ::posix_spawnp(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        errno = rc;
        throwErrno("cannot start " + argv.at(0));
    }
    stdin_ = in[1];
    auto output = output_;
    // Both streams are drained at the same time, since a child blocked on one full pipe would
    // never finish. Each reader ends at end of file, which is why the parent closed its own copies
    // of the write ends above. The shared pointer keeps the buffer alive for as long as a reader
    // uses it.
    outReader_ = std::thread([fd = out[0], output] { readAll(fd, &output->out, &output->mutex); });
    errReader_ = std::thread([fd = err[0], output] { readAll(fd, &output->err, &output->mutex); });
}

// Gives up early when the child has exited, since the file will then hardly appear. The last check
// asks for the file again, so one created just before the exit or the deadline still counts.
bool ChildProcess::waitForFile(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file) && isRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::filesystem::exists(file);
}

// A child that was never waited for is killed and reaped here. This also joins the reader threads,
// since destroying a joinable std::thread terminates the program.
ChildProcess::~ChildProcess() {
    if (!result_) {
        sendSignal(SIGKILL);
        wait();
    }
}

void ChildProcess::writeStdin(std::string_view text) {
    while (!text.empty() && stdin_ >= 0) {
        // A pipe may accept only part of the text, so the loop moves on by what was written. Any
        // error other than an interruption ends it without a report.
        const ssize_t n = ::write(stdin_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::closeStdin() {
    if (stdin_ >= 0) {
        ::close(stdin_);
        // Marks the descriptor as closed, so that a later call does not close a number the system
        // may have handed out again.
        stdin_ = -1;
    }
}

void ChildProcess::sendSignal(int signal) {
    // Once the child has been reaped its process id can belong to another process, so nothing is
    // sent after the result is known.
    if (pid_ > 0 && !result_) {
        ::kill(pid_, signal);
    }
}

std::string ChildProcess::stderrSoFar() const {
    std::lock_guard lock(output_->mutex);
    return output_->err;
}

ProcessResult ChildProcess::wait() {
    if (result_) {
        return *result_;
    }
    // Closed before the blocking wait: a child that reads its input to the end would otherwise
    // wait for more while this side waits for it.
    closeStdin();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return finish(status);
}

// Unlike `wait`, this leaves stdin open while it polls, so a child can be given more input after a
// timeout. The exit is checked before the clock, so a limit of zero makes exactly one check. An
// empty result means that the child is still running.
std::optional<ProcessResult> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    if (result_) {
        return result_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            return finish(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Not a pure query: if the child has just ended, this call reaps it, joins the readers and stores
// the result.
bool ChildProcess::isRunning() {
    return !result_ && !waitFor(std::chrono::milliseconds(0));
}

// Reached once per child, directly after the waitpid that reaped it. The readers are joined before
// the output is copied, since the pipes can still hold data after the exit.
ProcessResult ChildProcess::finish(int status) {
    closeStdin();
    outReader_.join();
    errReader_.join();
    ProcessResult result;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    {
        std::lock_guard lock(output_->mutex);
        result.out = output_->out;
        result.err = output_->err;
    }
    result_ = result;
    return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const ChildProcess::EnvironmentChanges& changes) {
    ChildProcess child(argv, changes);
    // Stdin is closed at once, so the child gets no input. There is no time limit.
    return child.wait();
}

// ---- ffprobe ---------------------------------------------------------------------------------

AudioProbe probeAudioFile(const std::filesystem::path& file) {
    // The double dash ends the options, so a file name starting with a dash is still taken as a
    // file.
    const ProcessResult r = runProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "format=format_name:stream=codec_name,profile,sample_rate,channels,"
                                        "duration_ts,duration",
                                        "-of", "json", "--", file.string()});
    if (r.exitCode != 0) {
        throw std::runtime_error("ffprobe failed on " + file.string() + ": " + r.err);
    }
    const nlohmann::json json = nlohmann::json::parse(r.out);
    AudioProbe probe;
    probe.formatName = json.at("format").value("format_name", "");
    const nlohmann::json& streams = json.value("streams", nlohmann::json::array());
    if (streams.empty()) {
        throw std::runtime_error("ffprobe found no audio stream in " + file.string());
    }
    const nlohmann::json& s = streams.at(0);
    probe.codecName = s.value("codec_name", "");
    probe.profile = s.value("profile", "");
    // ffprobe writes the sample rate and the duration as JSON strings, but the channel count and
    // `duration_ts` as numbers. That is why two of the fields are converted from text here.
    probe.sampleRate = std::stoi(s.value("sample_rate", "0"));
    probe.channels = s.value("channels", 0);
    if (s.contains("duration_ts")) {
        probe.durationTs = s.at("duration_ts").get<std::int64_t>();
    }
    // A stream without a stated duration gives -1, which cannot be mistaken for an empty
    // recording.
    probe.durationSeconds = std::stod(s.value("duration", "-1"));
    return probe;
}

// ---- TonePlayer ------------------------------------------------------------------------------

namespace {
constexpr int playerRate = 48000;
// 48000 / 200 = 240 frames. The amplitude is read once per chunk, so this is also the step in
// which a level change can begin.
constexpr int chunkFrames = playerRate / 200; // 5 ms
} // namespace

TonePlayer::TonePlayer(double frequency, const std::string& server) : frequency_(frequency) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = playerRate;
    spec.channels = 1;
    pa_buffer_attr attributes{};
    // The value -1 leaves a field to the server's default. Only the target length is chosen here:
    // 100 ms at 48000 frames of 4 bytes is 19200 bytes.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // 100 ms: enough that a busy machine (or a sanitizer build) does not starve the stream and
    // put gaps into the tone, short enough that a change of amplitude arrives soon.
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    connection_ =
        pa_simple_new(server.empty() ? nullptr : server.c_str(), "Sorvane tests", PA_STREAM_PLAYBACK, nullptr,
                      "test tone", &spec, nullptr, &attributes, &error);
    if (connection_ == nullptr) {
        throw std::runtime_error(std::string("cannot play into the sound server: ") + pa_strerror(error));
    }
    thread_ = std::thread([this] { run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the server has accepted the first chunk. Running out of time is not treated as
    // an error, and construction goes on.
    while (!playing_.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read a little from the default source: the read returns once the sink has worked off
    // what it rendered ahead while idle, and from then on its monitor is punctual.
    pa_sample_spec recordSpec{};
    recordSpec.format = PA_SAMPLE_FLOAT32NE;
    recordSpec.rate = 16000;
    recordSpec.channels = 1;
    pa_buffer_attr recordAttributes{};
    recordAttributes.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for fragments of 10 ms, which is 160 frames or 640 bytes, exactly what the read below
    // takes. With a large default fragment that read could wait much longer.
    recordAttributes.fragsize =
        static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &recordSpec));
    pa_simple* probe =
        pa_simple_new(server.empty() ? nullptr : server.c_str(), "Sorvane tests", PA_STREAM_RECORD, nullptr,
                      "warm-up", &recordSpec, nullptr, &recordAttributes, &error);
    // The warm-up is optional: on a server that offers no source to record from, the tone can
    // still be played.
    if (probe != nullptr) {
        float samples[160];
        pa_simple_read(probe, samples, sizeof samples, &error);
        pa_simple_free(probe);
    }
}

TonePlayer::~TonePlayer() {
    stop_.store(true);
    // The connection may be freed only after the thread has ended, because the thread writes to
    // it. The flush then drops the tone still queued, so it does not sound on after this object is
    // gone.
    thread_.join();
    int error = 0;
    pa_simple_flush(connection_, &error);
    pa_simple_free(connection_);
}

void TonePlayer::run() {
    std::vector<float> chunk(chunkFrames);
    double phase = 0.0;
    // The phase advance per sample. 1000 Hz at 48000 frames per second gives about 0.131 rad, or
    // 48 samples per period.
    const double step = 2.0 * std::numbers::pi * frequency_ / playerRate;
    while (!stop_.load()) {
        const float amplitude = amplitude_.load();
        for (float& s : chunk) {
            s = static_cast<float>(amplitude * std::sin(phase));
            phase += step;
            // The phase carries over from chunk to chunk, so the sine has no jumps at their
            // borders. Wrapping it keeps the number small, and with it the precision of the sum,
            // however long the player runs.
            if (phase > 2.0 * std::numbers::pi) {
                phase -= 2.0 * std::numbers::pi;
            }
        }
        int error = 0;
        // Blocks while the server's buffer is full: the loop runs at the playback rate.
        if (pa_simple_write(connection_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
            return;
        }
        playing_.store(true);
    }
}

// ---- PrivatePulseServer ----------------------------------------------------------------------

PrivatePulseServer::PrivatePulseServer(Devices devices, const std::filesystem::path& socketPath) {
    const std::filesystem::path dir = folder_.path();
    std::filesystem::create_directories(dir / "run");
    // The folder serves as XDG_RUNTIME_DIR, which must be accessible to its owner alone.
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const std::string socket = socketPath.empty() ? (dir / "native").string() : socketPath.string();
    address_ = "unix:" + socket;

    // Staying in the foreground makes the spawned process id that of the server itself, which
    // `kill` depends on. With -n the default startup script is skipped, so the server has only the
    // modules listed here. It must not quit when idle either, since a test may connect late.
    std::vector<std::string> argv = {"pulseaudio",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit=yes",
                                     "--use-pid-file=no",
                                     "--system=no",
                                     "-n",
                                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    if (devices != Devices::none) {
        argv.push_back("--load=module-null-sink sink_name=private_sink rate=48000");
    }
    // The remapped source takes its audio from the monitor of the null sink, so it has to be
    // loaded after the sink.
    if (devices == Devices::microphone) {
        // A source of its own (not a monitor), which the server prefers as its default.
        argv.push_back("--load=module-remap-source source_name=private_mic master=private_sink.monitor");
    }
    // Off the session bus (the shared server owns the name there) and away from the display.
    ChildProcess::EnvironmentChanges env = {
        {"HOME", dir.string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"PULSE_RUNTIME_PATH", (dir / "run" / "pulse").string()},
        {"PULSE_STATE_PATH", (dir / "state").string()},
        {"PULSE_SERVER", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt},
    };
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char*> argp = pointers(argv);
    std::vector<char*> envp = pointers(envStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "pulseaudio.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        throwErrno("cannot start pulseaudio");
    }
    // Ready when it answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        // Starting the process says nothing about its socket, so a real client request decides.
        // The address is passed explicitly, because this process may have PULSE_SERVER pointing at
        // another server.
        if (runProcess({"pactl", "-s", address_, "info"}).exitCode == 0) {
            break;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The server has already been reaped, so its id is forgotten and can no longer be
            // signalled.
            pid_ = -1;
            throw std::runtime_error("the private pulseaudio exited at start; see its log");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run when a constructor throws, so the server has to be ended
            // here or it would outlive the test.
            kill();
            throw std::runtime_error("the private pulseaudio did not come up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PrivatePulseServer::~PrivatePulseServer() {
    kill();
}

void PrivatePulseServer::kill() {
    // Makes a second call harmless, as when a test kills the server and the destructor follows. It
    // also keeps -1 away from the system call, which would take it to mean every process it may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Reaping waits for the server to be really gone, so when this returns its connections are
        // closed and no zombie remains.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

} // namespace sorvane::test
