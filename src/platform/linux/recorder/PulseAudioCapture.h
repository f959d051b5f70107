#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;

namespace sorvane {

/// Records the default PulseAudio source (PipeWire through pipewire-pulse works the same) as
/// mono 32-bit float samples at a fixed rate.
///
/// The libpulse threaded main loop runs the connection on its own thread; the handlers are called
/// on that thread, one at a time, from the moment the stream is up until `stop()` returns. The
/// constructor connects and waits for the stream, with a time limit, so a missing, dead or hung
/// sound server gives a `RecorderError` instead of a hang. A server that goes away later is
/// reported once through the failure handler; the capture then delivers nothing more.
class PulseAudioCapture {
public:
    struct Settings {
        int sampleRate = 16000;
        /// How much audio the server sends per wake-up; also the capture latency.
        std::chrono::milliseconds fragment{20};
        /// Longest wait for the server to accept the connection and the stream.
        std::chrono::milliseconds connectTimeout{3000};
    };
    using SamplesHandler = std::function<void(std::span<const float> samples)>;
    using FailureHandler = std::function<void(const std::string& reason)>;

    /// Connects and starts recording. Throws `RecorderError` (noSoundServer, noAudioSource,
    /// streamFailed) when it cannot.
    PulseAudioCapture(Settings settings, SamplesHandler onSamples, FailureHandler onFailure);
    ~PulseAudioCapture();
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    /// Hands over what the server has already delivered, disconnects and joins the loop thread.
    /// No handler runs after it returns. Never blocks on the server. Idempotent.
    void stop() noexcept;

    /// The name of the source being recorded ("" when unknown).
    const std::string& sourceName() const noexcept { return sourceName_; }
    /// Whether that source is the monitor of an output (what the desktop plays), not a microphone.
    bool sourceIsMonitor() const noexcept { return sourceIsMonitor_; }
    /// How often the server had to drop audio because this client fell behind.
    std::uint32_t overflowCount() const noexcept { return overflows_.load(std::memory_order_relaxed); }

private:
    enum class Phase { connecting, running, stopped };

    struct MainloopDeleter {
        void operator()(pa_threaded_mainloop* m) const noexcept;
    };
    struct ContextDeleter {
        void operator()(pa_context* c) const noexcept;
    };
    struct StreamDeleter {
        void operator()(pa_stream* s) const noexcept;
    };

    static void contextStateChanged(pa_context* context, void* userdata) noexcept;
    static void streamStateChanged(pa_stream* stream, void* userdata) noexcept;
    static void streamReadable(pa_stream* stream, std::size_t nbytes, void* userdata) noexcept;
    static void streamOverflowed(pa_stream* stream, void* userdata) noexcept;
    static void streamMoved(pa_stream* stream, void* userdata) noexcept;

    void connect();
    void waitUntil(const std::function<bool()>& done, bool& timedOut);
    void readAvailable() noexcept;
    void deliver(std::span<const float> samples) noexcept;
    void reportFailure(const std::string& reason) noexcept;
    void teardown() noexcept;

    Settings settings_;
    SamplesHandler onSamples_;
    FailureHandler onFailure_;
    std::string sourceName_;
    bool sourceIsMonitor_ = false;
    Phase phase_ = Phase::connecting; // guarded by the main loop's lock
    bool failureReported_ = false;    // guarded by the main loop's lock
    std::atomic<std::uint32_t> overflows_{0};

    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
    std::unique_ptr<pa_stream, StreamDeleter> stream_;
};

} // namespace sorvane
