// Soak run of the tray application: the real program on the test display drives N dictations into
// a test window the way its user does (`sorvane toggle` and Ctrl+Shift+Space in turn, a short
// utterance into the null sink that stands in for the microphone), each answered by the local transcription
// server with a numbered text of its own. Faults come at fixed positions drawn from a seed:
// server answers 500 and 429, a stalled server (the client's 60 s limit applies, so only a few),
// the sound server killed and started again during a recording, the login keyring locked (its
// unlock prompt answered, or dismissed and answered at the next dictation), storms of 20 toggles
// within a second, and media control on while a browser plays a video on the session bus.
//
// Afterwards it checks that every dictation that succeeded typed its text exactly once and in
// order and that nothing else was typed; memory (the PSS of the program's own pages may grow by
// 2 MB at most), descriptors and threads against their figures at dictation 50; the recordings
// left in the temporary folder (only those of failed processing, which the program keeps); that
// the output is not muted; and the debug log (every line whole, each dictation's lines present and
// in order, every toggle logged, every paste aimed at the test window). It prints a table and
// exits 1 when a check failed. Run inside scripts/test-session:
//
//   scripts/test-session build/bench/soak/sorvane_bench_soak [--dictations N] [--seed S]
//       [--keep-log FILE]
//
// --keep-log copies the program's debug log to FILE at the end.

#include "DesktopTestSupport.h"
#include "FakeMediaPlayer.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef SORVANE_BINARY
#error "SORVANE_BINARY must name the sorvane executable"
#endif
#ifndef SORVANE_TEST_PULSEAUDIO
#error "SORVANE_TEST_PULSEAUDIO must name scripts/test-pulseaudio"
#endif

namespace {

using namespace sorvane::test;
using sorvane::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

constexpr const char* keyringPassword = "sorvane-test"; // scripts/test-session's throwaway keyring
constexpr std::chrono::milliseconds stallDelay{65'000}; // past the client's 60 s limit
constexpr int stormToggles = 20;
constexpr long pssGrowthLimitKB = 2048;

enum class Fault {
    none,
    server500,
    server429,
    serverStall,
    soundServerRestart,
    keyringLockAnswered,
    keyringLockDismissed,
    toggleStorm,
    mediaControl,
};

const char* faultName(Fault fault) {
    switch (fault) {
    case Fault::none:
        return "none";
    case Fault::server500:
        return "server-500";
    case Fault::server429:
        return "server-429";
    case Fault::serverStall:
        return "server-stall";
    case Fault::soundServerRestart:
        return "sound-server-restart";
    case Fault::keyringLockAnswered:
        return "keyring-locked-answered";
    case Fault::keyringLockDismissed:
        return "keyring-locked-dismissed";
    case Fault::toggleStorm:
        return "toggle-storm";
    case Fault::mediaControl:
        return "media-control";
    }
    return "?";
}

/// What a dictation must end in.
enum class Expect { text, nothing, either };

Expect expectation(Fault fault) {
    switch (fault) {
    case Fault::server500:
    case Fault::server429:
    case Fault::serverStall:
    case Fault::keyringLockDismissed:
        return Expect::nothing;
    case Fault::soundServerRestart:
        return Expect::either; // the audio up to the kill may be kept
    default:
        return Expect::text;
    }
}

/// How a dictation ended, as its log says.
enum class Outcome { typed, failed, dropped, startFailed, finishFailed, noEnd };

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::typed:
        return "typed";
    case Outcome::failed:
        return "process-failed";
    case Outcome::dropped:
        return "dropped";
    case Outcome::startFailed:
        return "start-failed";
    case Outcome::finishFailed:
        return "finish-failed";
    case Outcome::noEnd:
        return "no-end";
    }
    return "?";
}

struct Options {
    int dictations = 500;
    unsigned seed = 20261216;
    std::filesystem::path keepLog; ///< where the program's debug log is copied at the end
};

/// The fault of each dictation (index 0 is dictation 1), at positions drawn from the seed. The
/// counts are per 500 dictations, at least one each; the first and the last dictation are plain.
std::vector<Fault> planFaults(const Options& options) {
    std::vector<std::pair<Fault, int>> per500{
        {Fault::server500, 10},          {Fault::server429, 10},          {Fault::serverStall, 2},
        {Fault::soundServerRestart, 10}, {Fault::keyringLockAnswered, 5}, {Fault::keyringLockDismissed, 5},
        {Fault::toggleStorm, 10},        {Fault::mediaControl, 10},
    };
    const int n = options.dictations;
    std::vector<Fault> plan(static_cast<std::size_t>(n), Fault::none);
    std::vector<int> positions;
    for (int i = 1; i + 1 < n; ++i) {
        positions.push_back(i);
    }
    std::mt19937 random(options.seed);
    std::shuffle(positions.begin(), positions.end(), random);
    std::size_t next = 0;
    for (const auto& [fault, count] : per500) {
        const int wanted = std::max(1, static_cast<int>(std::lround(count * n / 500.0)));
        for (int i = 0; i < wanted && next < positions.size(); ++i) {
            plan[static_cast<std::size_t>(positions[next++])] = fault;
        }
    }
    return plan;
}

std::string spokenText(int number) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "えーと、第%04d番の文です。", number);
    return buffer;
}

/// The text after the filler is removed, as it must arrive.
std::string typedText(int number) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "第%04d番の文です。", number);
    return buffer;
}

/// What the local server answers, set before each dictation; every request is noted with the
/// dictation it arrived in.
class ServerScript {
public:
    void set(int dictation, Fault fault) {
        const std::lock_guard lock(mutex_);
        dictation_ = dictation;
        fault_ = fault;
    }

    ScriptedResponse answer() {
        const std::lock_guard lock(mutex_);
        requests_.push_back(dictation_);
        switch (fault_) {
        case Fault::server500:
            return ScriptedResponse::json(500, R"({"error":{"message":"soak: internal error"}})");
        case Fault::server429:
            return ScriptedResponse::json(429, R"({"error":{"message":"soak: rate limited"}})");
        case Fault::serverStall: {
            ScriptedResponse stalled;
            stalled.delay = stallDelay;
            stalled.closeWithoutAnswer = true;
            return stalled;
        }
        default:
            return ScriptedResponse::transcription(spokenText(dictation_));
        }
    }

    /// How many requests arrived while `dictation` ran.
    int requestsIn(int dictation) const {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(requests_.begin(), requests_.end(), dictation));
    }

private:
    mutable std::mutex mutex_;
    int dictation_ = 0;
    Fault fault_ = Fault::none;
    std::vector<int> requests_;
};

struct Footprint {
    long pssKB = -1;
    /// PSS without the file-backed pages (Pss_Anon + Pss_Shmem + SwapPss): the program's own
    /// memory, which a leak grows. The file-backed part (libraries, the executable) moves by
    /// megabytes as other processes map the same files and the page cache evicts clean pages.
    long ownPssKB = -1;
    int descriptors = -1;
    int threads = -1;
};

int entriesIn(const std::filesystem::path& folder) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

Footprint footprintOf(int pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    Footprint figures;
    std::ifstream rollup(proc / "smaps_rollup");
    long own = 0;
    for (std::string line; std::getline(rollup, line);) {
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        const long value = colon == std::string::npos ? 0 : std::atol(line.c_str() + colon + 1);
        if (name == "Pss") {
            figures.pssKB = value;
        } else if (name == "Pss_Anon" || name == "Pss_Shmem" || name == "SwapPss") {
            own += value;
        }
    }
    figures.ownPssKB = figures.pssKB < 0 ? -1 : own;
    figures.descriptors = entriesIn(proc / "fd");
    figures.threads = entriesIn(proc / "task");
    return figures;
}

/// The visible windows of the keyring's unlock prompter.
std::vector<std::string> promptWindows() {
    const ProcessResult found = runProcess({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"});
    return sorvane::testing::splitLines(found.out);
}

bool lockLoginKeyring() {
    return runProcess({"busctl", "--user", "call", "org.freedesktop.secrets", "/org/freedesktop/secrets",
                       "org.freedesktop.Secret.Service", "Lock", "ao", "1",
                       "/org/freedesktop/secrets/collection/login"})
               .exitCode == 0;
}

/// Waits for the unlock prompt and answers it with the password, or dismisses it.
bool answerUnlockPrompt(bool withPassword) {
    if (!waitUntil([] { return !promptWindows().empty(); }, 30s)) {
        return false;
    }
    std::this_thread::sleep_for(300ms); // the prompt takes keys once it is drawn
    const std::string prompt = promptWindows().front();
    runProcess({"xdotool", "windowactivate", "--sync", prompt});
    runProcess({"xdotool", "windowfocus", "--sync", prompt});
    if (withPassword) {
        runProcess({"xdotool", "type", "--delay", "20", keyringPassword});
        runProcess({"xdotool", "key", "Return"});
    } else {
        runProcess({"xdotool", "key", "Escape"});
    }
    return waitUntil([] { return promptWindows().empty(); }, 10s);
}

/// A short utterance ("きょうは、はれです。", 1.7 s) played into the test sink: what is said does not
/// matter (the server answers with the dictation's own text), only that the recording is not
/// silent, and a short one keeps a run of hundreds of dictations within the hour.
class Utterance {
public:
    explicit Utterance(const std::filesystem::path& folder) : file_(folder / "utterance.wav") {
        const ProcessResult made =
            runProcess({"espeak-ng", "-v", "ja", "-s", "160", "-w", file_.string(), "きょうは、はれです。"});
        if (made.exitCode != 0) {
            throw std::runtime_error("espeak-ng failed: " + made.err);
        }
    }

    /// Starts playing; the player ends by itself, or with its sound server.
    std::unique_ptr<ChildProcess> play() const {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"paplay", "--device=sorvane_test_sink", file_.string()});
    }

private:
    std::filesystem::path file_;
};

/// The test sound server, killed (SIGKILL, or SIGTERM) and started again the way
/// scripts/test-session starts it.
class SoundServer {
public:
    explicit SoundServer(std::filesystem::path log) : log_(std::move(log)) {}

    bool kill(int signal) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::filesystem::path pidFile =
            std::filesystem::path(runtime != nullptr ? runtime : "/tmp") / "sorvane-test-pulseaudio.pid";
        const int pid = std::atoi(sorvane::testing::readFile(pidFile).c_str());
        if (pid <= 0 || ::kill(pid, signal) != 0) {
            std::fprintf(stderr, "soak: no test sound server to kill (pid file %s)\n", pidFile.c_str());
            return false;
        }
        // Gone once it no longer answers (a killed server may stay a zombie nobody reaps).
        return waitUntil([] { return runProcess({"pactl", "info"}).exitCode != 0; }, 10s);
    }

    bool start() {
        const ProcessResult started = runProcess({SORVANE_TEST_PULSEAUDIO, log_.string()});
        if (started.exitCode != 0) {
            std::fprintf(stderr, "soak: the sound server did not start again: %s\n", started.err.c_str());
            return false;
        }
        ++restarts_;
        keepPunctual();
        return true;
    }

    /// A new silent stream keeps the new null sink punctual (the old one died with its server).
    void keepPunctual() {
        punctual_.reset();
        punctual_ = std::make_unique<TonePlayer>(1000.0);
    }

    int restarts() const { return restarts_; }

private:
    std::filesystem::path log_;
    std::unique_ptr<TonePlayer> punctual_;
    int restarts_ = 0;
};

struct Dictation {
    int number = 0;
    Fault fault = Fault::none;
    Outcome outcome = Outcome::noEnd;
    std::size_t firstLine = 0; ///< log lines written before it began
    std::string terminalLine;
    std::string recordingFile; ///< from "finishRecording ok url=", if any
    int requests = 0;
    double seconds = 0.0;
    bool passed = true;
};

class SoakRun {
public:
    SoakRun(Options options, std::filesystem::path scratch)
        : options_(std::move(options)), utterance_(scratch), sound_(scratch / "pulseaudio-restarts.log") {}

    int run();

private:
    /// The debug log's complete lines so far, read on from where the last call stopped.
    const std::vector<std::string>& logLines() const {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(harness_.logFile(), error);
        if (error || size <= logOffset_) {
            return logLines_;
        }
        std::ifstream file(harness_.logFile(), std::ios::binary);
        file.seekg(static_cast<std::streamoff>(logOffset_));
        std::string fresh(static_cast<std::size_t>(size - logOffset_), '\0');
        file.read(fresh.data(), static_cast<std::streamsize>(fresh.size()));
        fresh.resize(static_cast<std::size_t>(file.gcount()));
        const std::size_t complete = fresh.rfind('\n');
        if (complete != std::string::npos) {
            for (std::string& line : sorvane::testing::splitLines(fresh.substr(0, complete + 1))) {
                logLines_.push_back(std::move(line));
            }
            logOffset_ += complete + 1;
        }
        return logLines_;
    }

    void problem(const std::string& text) {
        problems_.push_back(text);
        std::printf("PROBLEM: %s\n", text.c_str());
        std::fflush(stdout);
    }

    /// A toggle by `sorvane toggle` or by Ctrl+Shift+Space.
    void toggle(bool byHotkey) {
        ++togglesSent_;
        if (byHotkey) {
            keys::tapKeycodes({37, 50, 65});
        } else if (const ProcessResult result = harness_.run({"toggle"}); result.exitCode != 0) {
            problem("sorvane toggle exit " + std::to_string(result.exitCode) + ": " + result.err);
        }
    }

    /// The first line after `from` holding one of the fragments; its index, or npos.
    static std::size_t findLine(const std::vector<std::string>& lines, std::size_t from,
                                std::initializer_list<std::string_view> fragments) {
        for (std::size_t i = from; i < lines.size(); ++i) {
            for (const std::string_view fragment : fragments) {
                if (lines[i].find(fragment) != std::string::npos) {
                    return i;
                }
            }
        }
        return std::string::npos;
    }

    /// Waits for a line after `from` with one of the fragments; the line, or empty at the limit.
    std::string waitForLine(std::size_t from, std::initializer_list<std::string_view> fragments,
                            std::chrono::milliseconds limit) const {
        std::string found;
        waitUntil(
            [&] {
                const std::vector<std::string>& lines = logLines();
                const std::size_t at = findLine(lines, from, fragments);
                if (at != std::string::npos) {
                    found = lines[at];
                    return true;
                }
                return false;
            },
            limit);
        return found;
    }

    /// Sets recording-media-control-enabled in settings.ini, keeping its other lines (the program
    /// reads the file anew on every use).
    void setMediaControl(bool enabled) {
        const std::filesystem::path file = harness_.root() / "config" / "Sorvane" / "settings.ini";
        std::string kept;
        for (const std::string& line : sorvane::testing::splitLines(sorvane::testing::readFile(file))) {
            if (!line.starts_with("recording-media-control-enabled")) {
                kept += line + "\n";
            }
        }
        std::filesystem::create_directories(file.parent_path());
        sorvane::testing::writeFile(
            file, kept + "recording-media-control-enabled=" + (enabled ? "true" : "false") + "\n");
    }

    void dictate(Dictation& dictation);
    void storm(int number);
    void checkWindow(const std::string& context);
    void sample(Footprint& into, const Footprint* settleTo);
    void finalChecks();
    void checkLog();
    void printSummary(double seconds);

    Options options_;
    TrayHarness harness_;
    Utterance utterance_;
    SoundServer sound_;
    ServerScript script_;
    std::unique_ptr<TestWindow> window_;
    std::unique_ptr<FakeMediaPlayer> mprisPlayer_;
    std::vector<Dictation> dictations_;
    std::vector<std::string> problems_;
    std::string expectedText_; ///< what the window must hold now
    mutable std::vector<std::string> logLines_;
    mutable std::size_t logOffset_ = 0;
    bool keyringLocked_ = false;
    int togglesSent_ = 0;
    int stormRecordings_ = 0;
    int baselineDictation_ = 0;
    Footprint baseline_, final_;
    std::map<Fault, std::pair<int, int>> faultTally_; ///< fault → (runs, text typed)
};

void SoakRun::checkWindow(const std::string& context) {
    if (window_->text() != expectedText_) {
        problem(context + ": the window holds \"" + window_->text() + "\", expected \"" + expectedText_ +
                "\"");
        expectedText_ = window_->text(); // later dictations are judged on their own
    }
}

void SoakRun::storm(int number) {
    script_.set(-number, Fault::none); // no request may arrive from the storm's recordings
    const std::size_t from = logLines().size();
    const auto began = Clock::now();
    for (int i = 0; i < stormToggles; ++i) {
        toggle(i % 2 == 1);
        std::this_thread::sleep_until(began + (i + 1) * 45ms);
    }
    std::this_thread::sleep_for(1500ms);
    const std::vector<std::string>& lines = logLines();
    const auto countFrom = [&](std::string_view fragment) {
        return std::count_if(
            lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
            [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
    };
    if (countFrom("startRecording ok") > countFrom("finishRecording requested")) {
        toggle(false); // a storm of an odd count of handled toggles leaves a recording running
        waitForLine(from, {"finishRecording requested"}, 5s);
        std::this_thread::sleep_for(1s);
        logLines();
    }
    stormRecordings_ += static_cast<int>(countFrom("startRecording ok"));
    if (script_.requestsIn(-number) != 0) {
        problem("toggle storm before dictation " + std::to_string(number) + " sent a transcription request");
    }
    checkWindow("toggle storm before dictation " + std::to_string(number));
}

void SoakRun::dictate(Dictation& dictation) {
    const int number = dictation.number;
    const Fault fault = dictation.fault;
    const auto began = Clock::now();
    if (!window_->isActive()) {
        window_->activate();
    }
    if (fault == Fault::toggleStorm) {
        storm(number);
    }
    if (fault == Fault::keyringLockAnswered || fault == Fault::keyringLockDismissed) {
        if (!lockLoginKeyring()) {
            problem("dictation " + std::to_string(number) + ": the keyring could not be locked");
        }
        keyringLocked_ = true;
    }
    if (fault == Fault::mediaControl) {
        setMediaControl(true);
        // A browser playing a video: the recording's start pauses it, and nothing is muted.
        mprisPlayer_ = std::make_unique<FakeMediaPlayer>(
            "chromium.instance" + std::to_string(number),
            std::vector<std::string>{"--desktop-entry", "chromium", "--url",
                                     "https://www.youtube.com/watch?v=soak"});
    }
    script_.set(number, fault);
    const bool byHotkey = number % 2 == 0;
    dictation.firstLine = logLines().size();

    toggle(byHotkey);
    const std::string started =
        waitForLine(dictation.firstLine, {"startRecording ok", "startRecording failed"}, 20s);
    if (started.find("startRecording ok") != std::string::npos) {
        bool soundServerDown = false;
        {
            const std::unique_ptr<ChildProcess> speech = utterance_.play();
            if (fault == Fault::soundServerRestart) {
                // Killed and started again within the recording, or (every third) still gone
                // when the recording stops and started again after.
                std::this_thread::sleep_for(800ms);
                soundServerDown = sound_.kill(number % 3 == 1 ? SIGTERM : SIGKILL);
                if (!soundServerDown) {
                    problem("dictation " + std::to_string(number) + ": the sound server could not be killed");
                } else if (number % 3 != 2) {
                    soundServerDown = !sound_.start();
                }
            }
            speech->wait();
        }
        toggle(byHotkey);
        if (soundServerDown) {
            std::this_thread::sleep_for(500ms);
            if (!sound_.start()) {
                problem("dictation " + std::to_string(number) + ": the sound server did not start again");
            }
        }
        if (keyringLocked_) {
            const bool answer = fault != Fault::keyringLockDismissed;
            if (!answerUnlockPrompt(answer)) {
                problem("dictation " + std::to_string(number) + ": no unlock prompt to answer");
            }
            keyringLocked_ = !answer; // dismissed: the next dictation meets the prompt again
        }
    }
    const std::chrono::milliseconds limit = fault == Fault::serverStall ? 120s : 40s;
    dictation.terminalLine = started.empty()
                                 ? std::string()
                                 : waitForLine(dictation.firstLine,
                                               {"paste command sent", "process failed", "process canceled",
                                                "finishRecording failed", "startRecording failed"},
                                               limit);
    const std::vector<std::string>& lines = logLines();
    if (const std::size_t at = findLine(lines, dictation.firstLine, {"finishRecording ok url="});
        at != std::string::npos) {
        const std::string& line = lines[at];
        dictation.recordingFile =
            std::filesystem::path(line.substr(line.find("url=") + 4)).filename().string();
    }
    const std::string& end = dictation.terminalLine;
    dictation.outcome = end.empty()                                              ? Outcome::noEnd
                        : end.find("paste command sent") != std::string::npos    ? Outcome::typed
                        : end.find("process failed") != std::string::npos        ? Outcome::failed
                        : end.find("process canceled") != std::string::npos      ? Outcome::dropped
                        : end.find("startRecording failed") != std::string::npos ? Outcome::startFailed
                                                                                 : Outcome::finishFailed;

    const std::string name = "dictation " + std::to_string(number) + " (" + faultName(fault) + ")";
    if (dictation.outcome == Outcome::typed) {
        expectedText_ += typedText(number) + "\n";
        if (!waitUntil([&] { return window_->text() == expectedText_; }, 15s)) {
            dictation.passed = false;
        }
        checkWindow(name);
    } else {
        std::this_thread::sleep_for(400ms); // a paste would have begun by now
        checkWindow(name);
    }
    const Expect expected = expectation(fault);
    if (dictation.outcome == Outcome::noEnd ||
        (expected == Expect::text && dictation.outcome != Outcome::typed) ||
        (expected == Expect::nothing && dictation.outcome == Outcome::typed)) {
        dictation.passed = false;
        problem(name + " ended " + outcomeName(dictation.outcome) + ": " + dictation.terminalLine);
    }
    // (A stalled request may still be held by the server when the next dictation begins.)
    dictation.requests = script_.requestsIn(number);
    if (dictation.requests > 1) {
        dictation.passed = false;
        problem(name + " sent " + std::to_string(dictation.requests) + " transcription requests");
    }
    if (mprisPlayer_) {
        if (dictation.outcome == Outcome::typed &&
            mprisPlayer_->commands() != std::vector<std::string>{"Pause"}) {
            dictation.passed = false;
            problem(name + ": the playing browser was not paused exactly once");
        }
        mprisPlayer_.reset();
        setMediaControl(false);
    }
    auto& tally = faultTally_[fault];
    ++tally.first;
    tally.second += dictation.outcome == Outcome::typed ? 1 : 0;
    dictation.seconds = std::chrono::duration<double>(Clock::now() - began).count();
}

void SoakRun::sample(Footprint& into, const Footprint* settleTo) {
    // Idle: the overlay hidden after the pasted look (its window's buffers come and go with it),
    // the workers ended.
    waitUntil(
        [&] {
            const std::vector<std::string>& lines = logLines();
            const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
                return line.find("Z overlay ") != std::string::npos;
            });
            return last != lines.rend() && last->find("overlay hide") != std::string::npos;
        },
        5s);
    std::this_thread::sleep_for(1s);
    const int pid = harness_.process()->pid();
    if (settleTo != nullptr) {
        // Descriptors and threads come back to the earlier figures.
        waitUntil(
            [&] {
                const Footprint now = footprintOf(pid);
                return now.descriptors <= settleTo->descriptors && now.threads <= settleTo->threads;
            },
            20s);
    }
    into = footprintOf(pid);
}

int SoakRun::run() {
    // The key lives in the login keyring alone, so that every dictation looks it up there.
    std::filesystem::remove(harness_.root() / "data" / "Sorvane" / "secrets.env");
    {
        ChildProcess store({SORVANE_BINARY, "key", "set"}, harness_.environment());
        store.writeStdin(std::string(TrayHarness::canaryKey) + "\n");
        if (store.wait().exitCode != 0) {
            std::fprintf(stderr, "soak: sorvane key set failed\n");
            return 1;
        }
    }
    harness_.groq().setHandler([this](const sorvane::testing::RecordedRequest&) { return script_.answer(); });
    sound_.keepPunctual();
    window_ = harness_.openWindow("SorvaneSoak");
    if (!harness_.start()) {
        std::fprintf(stderr, "soak: the tray application did not start:\n%s", harness_.log().c_str());
        return 1;
    }
    if (!std::ifstream("/proc/" + std::to_string(harness_.process()->pid()) + "/smaps_rollup")) {
        // Sorvane closes its memory to the user's other programs (it is not dumpable).
        std::fprintf(stderr, "soak: the memory of the tray application is closed to the user's programs; run "
                             "this as root\n");
        return 1;
    }

    const std::vector<Fault> plan = planFaults(options_);
    const auto began = Clock::now();
    for (int number = 1; number <= options_.dictations; ++number) {
        Dictation& dictation = dictations_.emplace_back();
        dictation.number = number;
        dictation.fault = plan[static_cast<std::size_t>(number - 1)];
        dictate(dictation);
        if (!harness_.process()->isRunning()) {
            problem("the tray application ended during dictation " + std::to_string(number));
            break;
        }
        // The baseline: idle after the first dictation from the 50th on that typed its text (the
        // overlay then hides by itself, as it does after the last one, which is always plain).
        if (baselineDictation_ == 0 && number >= std::min(50, options_.dictations) &&
            dictation.outcome == Outcome::typed) {
            baselineDictation_ = number;
            sample(baseline_, nullptr);
        }
        if (number % 10 == 0 || dictation.fault != Fault::none || !dictation.passed) {
            const Footprint now = footprintOf(harness_.process()->pid());
            const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
            std::printf("%4d %-26s %-14s %5.1f s  total %6.0f s  pss %ld kB own %ld kB fds %d threads %d\n",
                        number, faultName(dictation.fault), outcomeName(dictation.outcome), dictation.seconds,
                        elapsed, now.pssKB, now.ownPssKB, now.descriptors, now.threads);
            std::fflush(stdout);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (harness_.process()->isRunning()) {
        sample(final_, &baseline_);
    }
    finalChecks();
    printSummary(seconds);
    return problems_.empty() ? 0 : 1;
}

void SoakRun::finalChecks() {
    // Exactly the texts of the dictations that succeeded, once each and in order, and nothing else.
    std::string typed;
    int typedCount = 0;
    for (const Dictation& dictation : dictations_) {
        if (dictation.outcome == Outcome::typed) {
            typed += typedText(dictation.number) + "\n";
            ++typedCount;
        }
    }
    if (window_->text() != typed) {
        const std::string text = window_->text();
        const auto [a, b] = std::mismatch(text.begin(), text.end(), typed.begin(), typed.end());
        problem("the window's text differs from the successful dictations' texts at byte " +
                std::to_string(a - text.begin()) + " (window " + std::to_string(text.size()) +
                " bytes, expected " + std::to_string(typed.size()) + ")");
    }
    const std::vector<std::string> keys = window_->keys();
    const auto pastes =
        std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k == "Ctrl+V"; });
    const auto returns =
        std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k == "Return"; });
    if (pastes != typedCount || returns != typedCount) {
        problem("the window received " + std::to_string(pastes) + " Ctrl+V and " + std::to_string(returns) +
                " Return for " + std::to_string(typedCount) + " successful dictations");
    }

    // Resources back where they were at the baseline dictation, sampled idle.
    if (final_.ownPssKB - baseline_.ownPssKB > pssGrowthLimitKB) {
        problem("PSS of the program's own memory grew by " +
                std::to_string(final_.ownPssKB - baseline_.ownPssKB) + " kB");
    }
    if (final_.descriptors != baseline_.descriptors) {
        problem("open descriptors " + std::to_string(baseline_.descriptors) + " → " +
                std::to_string(final_.descriptors));
    }
    if (final_.threads != baseline_.threads) {
        problem("threads " + std::to_string(baseline_.threads) + " → " + std::to_string(final_.threads));
    }

    // Recordings left: only those whose processing failed, which the program keeps.
    std::set<std::string> kept;
    for (const Dictation& dictation : dictations_) {
        if (dictation.outcome == Outcome::failed && !dictation.recordingFile.empty()) {
            kept.insert(dictation.recordingFile);
        }
    }
    const std::string log = harness_.log();
    std::size_t processFailures = 0;
    for (std::size_t at = log.find("process failed"); at != std::string::npos;
         at = log.find("process failed", at + 1)) {
        ++processFailures;
    }
    std::size_t stray = 0;
    const std::vector<std::string> files = harness_.recordingFiles();
    for (const std::string& file : files) {
        const bool ofDictation = std::any_of(dictations_.begin(), dictations_.end(),
                                             [&](const Dictation& d) { return d.recordingFile == file; });
        if (ofDictation && kept.count(file) == 0) {
            problem("recording " + file + " was left behind by a dictation that did not fail");
            ++stray;
        } else if (log.find("finishRecording ok url=" + (harness_.temporaryFolder() / file).string()) ==
                   std::string::npos) {
            problem("recording " + file + " was never finished");
            ++stray;
        }
    }
    if (files.size() - stray != processFailures) {
        problem(std::to_string(files.size()) + " recordings left for " + std::to_string(processFailures) +
                " failed processings");
    }

    // The output is not left muted.
    const ProcessResult mute = runProcess({"pactl", "get-sink-mute", "@DEFAULT_SINK@"});
    if (mute.out.find("no") == std::string::npos) {
        problem("the output is muted at the end: " + mute.out + mute.err);
    }
    checkLog();

    // A clean exit, and the key never shown.
    const std::optional<ProcessResult> exit = harness_.stop();
    if (!exit || exit->exitCode != 0 || exit->termSignal != 0) {
        problem("the tray application did not exit cleanly on SIGTERM");
    }
    const std::string all = harness_.log() + (exit ? exit->out + exit->err : std::string());
    if (all.find(TrayHarness::canaryKey) != std::string::npos) {
        problem("the API key appears in the log or the program's output");
    }
    runProcess({"secret-tool", "clear", "account", "groq-api-key"});
    if (!options_.keepLog.empty()) {
        sorvane::testing::writeFile(options_.keepLog, harness_.log());
    }
}

void SoakRun::checkLog() {
    const std::vector<std::string>& lines = logLines();
    static const std::regex whole(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \S.*$)");
    std::size_t broken = 0;
    for (const std::string& line : lines) {
        if (!std::regex_match(line, whole)) {
            if (++broken <= 3) {
                problem("a log line is not whole: " + line);
            }
        }
    }
    // Each dictation's lines, in order, within its own stretch of the log.
    for (std::size_t i = 0; i < dictations_.size(); ++i) {
        const Dictation& dictation = dictations_[i];
        const std::size_t end = i + 1 < dictations_.size() ? dictations_[i + 1].firstLine : lines.size();
        std::vector<std::string_view> order{
            "toggle source=", "startRecording requested source=", "startRecording "};
        if (dictation.outcome != Outcome::startFailed && dictation.outcome != Outcome::noEnd) {
            order.insert(order.end(), {"toggle source=", "finishRecording requested", "finishRecording "});
        }
        if (dictation.outcome == Outcome::typed) {
            order.insert(order.end(), {"process transcription ok", "paste begin", "paste command sent"});
        }
        std::size_t at = dictation.firstLine;
        for (const std::string_view fragment : order) {
            while (at < end && lines[at].find(fragment) == std::string::npos) {
                ++at;
            }
            if (at >= end) {
                problem("dictation " + std::to_string(dictation.number) + ": the log lacks \"" +
                        std::string(fragment) + "\" in its place");
                break;
            }
            ++at;
        }
    }
    // Every paste aimed at the test window (the shortcut is chosen by the window in front).
    for (const std::string& line : lines) {
        if (const std::size_t at = line.find("Z paste shortcut=");
            at != std::string::npos && !line.ends_with("windowClass=SorvaneSoak")) {
            problem("a paste was aimed at another window: " + line.substr(at + 2));
        }
    }
    // Every toggle logged; every recording started, finished and processed to an end.
    const auto count = [&](std::string_view fragment) {
        return static_cast<long>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        }));
    };
    const auto expectEqual = [&](const std::string& what, long a, long b) {
        if (a != b) {
            problem("log: " + what + ": " + std::to_string(a) + " ≠ " + std::to_string(b));
        }
    };
    expectEqual("toggles logged vs sent", count("Z toggle source="), togglesSent_);
    expectEqual("recordings requested vs started+failed", count("startRecording requested"),
                count("startRecording ok") + count("startRecording failed"));
    expectEqual("recordings started vs finish requested", count("startRecording ok"),
                count("finishRecording requested"));
    expectEqual("finish requested vs finished ok+failed", count("finishRecording requested"),
                count("finishRecording ok") + count("finishRecording failed"));
    expectEqual("finished ok vs pasted+failed+dropped", count("finishRecording ok"),
                count("paste command sent") + count("process failed") + count("process canceled"));
}

void SoakRun::printSummary(double seconds) {
    std::map<Outcome, int> outcomes;
    double plain = 0.0;
    int plainCount = 0;
    for (const Dictation& dictation : dictations_) {
        ++outcomes[dictation.outcome];
        if (dictation.fault == Fault::none) {
            plain += dictation.seconds;
            ++plainCount;
        }
    }
    const int n = static_cast<int>(dictations_.size());
    std::printf("\n== Sorvane soak: %d dictations, seed %u ==\n", n, options_.seed);
    std::printf("%-28s %6s %6s\n", "fault", "runs", "typed");
    for (const auto& [fault, tally] : faultTally_) {
        std::printf("%-28s %6d %6d\n", faultName(fault), tally.first, tally.second);
    }
    std::printf("%-28s %6d\n", "storm recordings", stormRecordings_);
    std::printf("%-28s %6d\n", "sound server restarts", sound_.restarts());
    std::printf("\n%-28s %6s\n", "outcome", "count");
    for (const auto& [outcome, count] : outcomes) {
        std::printf("%-28s %6d\n", outcomeName(outcome), count);
    }
    std::printf("\n%-28s %12s %12s %12s\n", "figure", "baseline", "end", "change");
    std::printf("%-28s %12ld %12ld %+12ld\n", "PSS (kB)", baseline_.pssKB, final_.pssKB,
                final_.pssKB - baseline_.pssKB);
    std::printf("%-28s %12ld %12ld %+12ld\n", "PSS own: anon+shmem (kB)", baseline_.ownPssKB, final_.ownPssKB,
                final_.ownPssKB - baseline_.ownPssKB);
    std::printf("%-28s %12ld %12ld %+12ld\n", "PSS file-backed (kB)", baseline_.pssKB - baseline_.ownPssKB,
                final_.pssKB - final_.ownPssKB,
                (final_.pssKB - final_.ownPssKB) - (baseline_.pssKB - baseline_.ownPssKB));
    std::printf("%-28s %12d %12d %+12d\n", "open descriptors", baseline_.descriptors, final_.descriptors,
                final_.descriptors - baseline_.descriptors);
    std::printf("%-28s %12d %12d %+12d\n", "threads", baseline_.threads, final_.threads,
                final_.threads - baseline_.threads);
    std::printf("(baseline sampled idle after dictation %d)\n", baselineDictation_);
    std::printf("\n%-28s %10.0f s\n", "run time", seconds);
    std::printf("%-28s %10.1f s\n", "per dictation (all)", n > 0 ? seconds / n : 0.0);
    std::printf("%-28s %10.1f s\n", "per plain dictation", plainCount > 0 ? plain / plainCount : 0.0);
    std::printf("%-28s %10.0f s (%.0f min)\n", "projected for 500", n > 0 ? seconds / n * 500 : 0.0,
                n > 0 ? seconds / n * 500 / 60 : 0.0);
    std::printf("%-28s %10zu\n", "recordings left (failed)", harness_.recordingFiles().size());
    std::printf("\n%s: %zu problem(s)\n", problems_.empty() ? "PASS" : "FAIL", problems_.size());
    for (const std::string& text : problems_) {
        std::printf("  - %s\n", text.c_str());
    }
}

int usage() {
    std::fprintf(stderr, "usage: sorvane_bench_soak [--dictations N] [--seed S] [--keep-log FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (argument == "--dictations") {
            options.dictations = std::atoi(value.c_str());
        } else if (argument == "--seed") {
            options.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (argument == "--keep-log") {
            options.keepLog = value;
        } else {
            return usage();
        }
    }
    if (options.dictations < 1) {
        return usage();
    }
    TemporaryFolder scratch;
    SoakRun run(options, scratch.path());
    return run.run();
}
