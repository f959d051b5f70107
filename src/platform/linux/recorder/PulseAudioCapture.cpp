/*
 * Records mono float samples through a libpulse threaded main loop and passes them to a handler.
 * connect builds the loop, the context and the stream in that order, and sleeps on the loop's
 * condition until the state callbacks wake it. After that the loop thread's callbacks drive
 * reading and failure reports. teardown takes everything down in reverse and serves stop, the
 * destructor and a failed connect. Once the loop thread runs, its lock guards the libpulse objects
 * and phase_; callbacks run with that lock already held.
 */
#include "platform/linux/recorder/PulseAudioCapture.h"

#include "app/DebugLog.h"
#include "platform/linux/recorder/RecorderError.h"

#include <array>
#include <cstdio>
#include <pulse/pulseaudio.h>

namespace sorvane {

namespace {

/// Holds the threaded main loop's lock for a scope.
class MainloopLock {
public:
    // Not for use inside a libpulse callback: the loop thread already holds the lock there.
    explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

std::string errorText(int paError) {
    const char* text = pa_strerror(paError);
    return text != nullptr ? text : "unknown error";
}

// One decimal is kept, so 3000 ms becomes "3.0".
std::string secondsText(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(d.count()) / 1000.0);
    return text;
}

// A block of silence for holes in the stream, reused so that filling one needs no allocation.
constexpr std::array<float, 256> zeros{};

} // namespace

// teardown normally has stopped the loop by now; stopping it again does nothing.
void PulseAudioCapture::MainloopDeleter::operator()(pa_threaded_mainloop* m) const noexcept {
    pa_threaded_mainloop_stop(m);
    pa_threaded_mainloop_free(m);
}

// Only drops the reference. Disconnecting is left to teardown, which does it under the lock.
void PulseAudioCapture::ContextDeleter::operator()(pa_context* c) const noexcept {
    pa_context_unref(c);
}

void PulseAudioCapture::StreamDeleter::operator()(pa_stream* s) const noexcept {
    pa_stream_unref(s);
}

PulseAudioCapture::PulseAudioCapture(Settings settings, SamplesHandler onSamples, FailureHandler onFailure)
    : settings_(settings), onSamples_(std::move(onSamples)), onFailure_(std::move(onFailure)) {
    try {
        connect();
    } catch (...) {
        // The destructor does not run when a constructor throws, and the members' own destructors
        // would release the stream and context while the loop thread still runs. Unwinding has
        // already released the lock that connect held, so teardown can take it.
        teardown();
        throw;
    }
}

PulseAudioCapture::~PulseAudioCapture() {
    teardown();
}

void PulseAudioCapture::stop() noexcept {
    teardown();
}

void PulseAudioCapture::connect() {
    mainloop_.reset(pa_threaded_mainloop_new());
    if (!mainloop_) {
        throw RecorderError(RecorderError::Kind::noSoundServer,
                            "no sound server: could not start the audio thread");
    }
    {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_.get());
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Sorvane");
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
        context_.reset(pa_context_new_with_proplist(api, "Sorvane", properties));
        // The context keeps its own copy of the properties.
        pa_proplist_free(properties);
    }
    if (!context_) {
        throw RecorderError(RecorderError::Kind::noSoundServer,
                            "no sound server: could not create a connection");
    }
    // Registered before connecting so that no state change is missed. The loop thread has not
    // started yet, so no lock is needed up to that point.
    pa_context_set_state_callback(context_.get(), &PulseAudioCapture::contextStateChanged, this);
    // No autospawn: starting a sound server is the desktop session's job, and a recording start
    // must not wait for one to come up.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw RecorderError(RecorderError::Kind::noSoundServer,
                            "no sound server: " + errorText(pa_context_errno(context_.get())));
    }
    if (pa_threaded_mainloop_start(mainloop_.get()) < 0) {
        throw RecorderError(RecorderError::Kind::noSoundServer,
                            "no sound server: could not start the audio thread");
    }

    // Held until connect returns or throws. waitUntil gives it up only while it sleeps, which is
    // when the loop thread can run callbacks.
    MainloopLock lock(mainloop_.get());
    bool timedOut = false;
    waitUntil(
        [this] {
            // A failed or terminated context also ends the wait, so a refused connection is
            // reported at once instead of after the time limit.
            const pa_context_state_t state = pa_context_get_state(context_.get());
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timedOut);
    if (timedOut) {
        throw RecorderError(RecorderError::Kind::noSoundServer, "no sound server: it did not answer within " +
                                                                    secondsText(settings_.connectTimeout) +
                                                                    " s");
    }
    if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
        throw RecorderError(RecorderError::Kind::noSoundServer,
                            "no sound server: " + errorText(pa_context_errno(context_.get())));
    }

    pa_sample_spec spec{};
    // Native-endian floats in one channel let readAvailable treat the received bytes as a float
    // array, with one frame per sizeof(float) bytes.
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(settings_.sampleRate);
    spec.channels = 1;
    pa_channel_map map{};
    pa_channel_map_init_mono(&map);
    stream_.reset(pa_stream_new(context_.get(), "Voice input", &spec, &map));
    if (!stream_) {
        throw RecorderError(RecorderError::Kind::streamFailed,
                            "the sound server refused to record: " +
                                errorText(pa_context_errno(context_.get())));
    }
    // All three callbacks are in place before the stream connects, because audio can arrive as
    // soon as it is ready.
    pa_stream_set_state_callback(stream_.get(), &PulseAudioCapture::streamStateChanged, this);
    pa_stream_set_read_callback(stream_.get(), &PulseAudioCapture::streamReadable, this);
    pa_stream_set_overflow_callback(stream_.get(), &PulseAudioCapture::streamOverflowed, this);

    pa_buffer_attr attributes{};
    // The value -1 leaves a field to the server. tlength, prebuf and minreq matter only for
    // playback.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    const auto fragmentUsec = static_cast<pa_usec_t>(settings_.fragment.count()) * PA_USEC_PER_MSEC;
    // 20 ms at 16000 Hz is 320 frames of 4 bytes, so 1280 bytes.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentUsec, &spec));
    // The default source (nullptr), with the server keeping its latency near one fragment.
    if (pa_stream_connect_record(stream_.get(), nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
        throw RecorderError(RecorderError::Kind::streamFailed,
                            "the sound server refused to record: " +
                                errorText(pa_context_errno(context_.get())));
    }
    waitUntil(
        [this] {
            const pa_stream_state_t state = pa_stream_get_state(stream_.get());
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        timedOut);
    if (timedOut) {
        throw RecorderError(RecorderError::Kind::streamFailed,
                            "the sound server did not start the recording within " +
                                secondsText(settings_.connectTimeout) + " s");
    }
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
        const int error = pa_context_errno(context_.get());
        if (error == PA_ERR_NOENTITY) {
            throw RecorderError(RecorderError::Kind::noAudioSource,
                                "no audio source: the sound server has no input device");
        }
        // Losing the connection fails the stream too, so this case is told apart from a server
        // that is there but refuses to record.
        if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
            throw RecorderError(RecorderError::Kind::noSoundServer, "no sound server: " + errorText(error));
        }
        throw RecorderError(RecorderError::Kind::streamFailed,
                            "the sound server refused to record: " + errorText(error));
    }
    if (const char* name = pa_stream_get_device_name(stream_.get()); name != nullptr) {
        sourceName_ = name;
    }
    // Whether the source is an output's monitor (the desktop's sound, not a voice): asked once,
    // within the same time limit; not knowing is no failure.
    struct SourceQuery {
        PulseAudioCapture* self;
        bool done = false;
    } query{this};
    if (pa_operation* operation = pa_context_get_source_info_by_index(
            context_.get(), pa_stream_get_device_index(stream_.get()),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* q = static_cast<SourceQuery*>(userdata);
                // A found source gives one call with its info and eol 0, then a closing call with
                // a positive eol; an error gives a negative eol. Either of the latter ends the
                // wait.
                if (eol == 0 && info != nullptr) {
                    q->self->sourceIsMonitor_ = info->monitor_of_sink != PA_INVALID_INDEX;
                    return;
                }
                q->done = true;
                pa_threaded_mainloop_signal(q->self->mainloop_.get(), 0);
            },
            &query);
        operation != nullptr) {
        bool queryTimedOut = false;
        // Each waitUntil call arms a fresh timer, so the limit applies to each wait and not to
        // connect as a whole.
        waitUntil([&query] { return query.done; }, queryTimedOut);
        if (!query.done) {
            // query lives in this stack frame, so a late reply must not reach the callback after
            // connect has returned.
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
    }
    pa_stream_set_moved_callback(stream_.get(), &PulseAudioCapture::streamMoved, this);
    // Up to here the state callbacks only wake waitUntil; from here on they also pass a bad state
    // to reportFailure.
    phase_ = Phase::running;
}

void PulseAudioCapture::streamMoved(pa_stream* stream, void*) noexcept {
    // The server moved the recording to another source (a headset plugged in, a default changed).
    const char* name = pa_stream_get_device_name(stream);
    DebugLog::write(std::string("recorder source moved by the sound server to ") +
                    (name != nullptr ? name : "an unknown source"));
}

// Called with the lock held; waits on the main loop's condition until `done` or the time limit.
void PulseAudioCapture::waitUntil(const std::function<bool()>& done, bool& timedOut) {
    struct Timer {
        pa_threaded_mainloop* mainloop;
        bool fired = false;
    } timer{mainloop_.get()};
    // The timer runs on the loop thread and signals the same condition as the state callbacks, so
    // a silent server still wakes the waiting thread.
    pa_time_event* event = pa_context_rttime_new(
        context_.get(),
        pa_rtclock_now() + static_cast<pa_usec_t>(settings_.connectTimeout.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* t = static_cast<Timer*>(userdata);
            t->fired = true;
            pa_threaded_mainloop_signal(t->mainloop, 0);
        },
        &timer);
    // The condition is tested before the first sleep, as it may already hold, and again after each
    // wake-up, as a signal may come from an unrelated callback.
    while (!done() && !timer.fired) {
        pa_threaded_mainloop_wait(mainloop_.get());
    }
    // A condition met just as the timer fires counts as success.
    timedOut = !done() && timer.fired;
    if (event != nullptr) {
        // The event points at timer in this stack frame, so it is freed before returning, while
        // the lock keeps the loop thread from firing it.
        pa_threaded_mainloop_get_api(mainloop_.get())->time_free(event);
    }
}

void PulseAudioCapture::contextStateChanged(pa_context* context, void* userdata) noexcept {
    auto* self = static_cast<PulseAudioCapture*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (self->phase_ == Phase::running && !PA_CONTEXT_IS_GOOD(state)) {
        self->reportFailure("the sound server went away (" + errorText(pa_context_errno(context)) + ")");
    }
    // Wakes waitUntil, which tests the new state itself. mainloop_ is still set here because
    // teardown clears this callback before it resets the pointer.
    pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
}

void PulseAudioCapture::streamStateChanged(pa_stream* stream, void* userdata) noexcept {
    auto* self = static_cast<PulseAudioCapture*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->phase_ == Phase::running && !PA_STREAM_IS_GOOD(state)) {
        self->reportFailure("the recording stream ended (" +
                            errorText(pa_context_errno(pa_stream_get_context(stream))) + ")");
    }
    pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
}

void PulseAudioCapture::streamReadable(pa_stream*, std::size_t, void* userdata) noexcept {
    static_cast<PulseAudioCapture*>(userdata)->readAvailable();
}

void PulseAudioCapture::streamOverflowed(pa_stream*, void* userdata) noexcept {
    // Relaxed order is enough: the counter stands alone and no other data is published through it.
    static_cast<PulseAudioCapture*>(userdata)->overflows_.fetch_add(1, std::memory_order_relaxed);
}

// Runs with the lock held (on the loop thread, or in teardown before the disconnect).
void PulseAudioCapture::readAvailable() noexcept {
    // Phase connecting passes on purpose: the stream is already up during the monitor query in
    // connect, and its first samples must not be held back. After a reported failure nothing more
    // is delivered.
    if (phase_ == Phase::stopped || failureReported_) {
        return;
    }
    // Loops until the buffer is empty, since several fragments may be waiting at one wake-up.
    for (;;) {
        const std::size_t readable = pa_stream_readable_size(stream_.get());
        if (readable == 0 || readable == static_cast<std::size_t>(-1)) {
            return;
        }
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) {
            reportFailure("reading from the sound server failed (" +
                          errorText(pa_context_errno(context_.get())) + ")");
            return;
        }
        // Zero bytes means an empty buffer, for which pa_stream_drop must not be called. A hole
        // has null data but a nonzero size.
        if (bytes == 0) {
            return;
        }
        const std::size_t frames = bytes / sizeof(float);
        if (data != nullptr) {
            deliver(std::span(static_cast<const float*>(data), frames));
        } else {
            // A hole: audio the server lost. Silence keeps the file's timing true.
            for (std::size_t left = frames; left > 0;) {
                // A hole of 600 frames goes out as 256, 256 and 88.
                const std::size_t n = std::min(left, zeros.size());
                deliver(std::span(zeros.data(), n));
                left -= n;
            }
        }
        // data points into the fragment, so it is dropped only after the handler has returned.
        // Without the drop the next peek would return the same fragment again.
        pa_stream_drop(stream_.get());
    }
}

void PulseAudioCapture::deliver(std::span<const float> samples) noexcept {
    try {
        onSamples_(samples);
    } catch (...) {
        // The handler owns its errors; nothing may unwind through libpulse.
    }
}

void PulseAudioCapture::reportFailure(const std::string& reason) noexcept {
    // A lost connection can change both the context and the stream state; the flag lets only the
    // first reach the handler. Failures while connecting are not reported here.
    if (failureReported_ || phase_ != Phase::running) {
        return;
    }
    // Set before the handler runs, so it holds even if the handler throws.
    failureReported_ = true;
    try {
        onFailure_(reason);
    } catch (...) {
    }
}

void PulseAudioCapture::teardown() noexcept {
    // A null loop means that teardown has already run or that the loop was never created, which
    // makes repeated calls harmless.
    if (!mainloop_) {
        return;
    }
    {
        MainloopLock lock(mainloop_.get());
        if (stream_) {
            // This last read calls the samples handler on the thread that runs teardown, not the
            // loop thread; the lock keeps it from overlapping a callback.
            if (phase_ == Phase::running && pa_stream_get_state(stream_.get()) == PA_STREAM_READY) {
                readAvailable(); // what has arrived belongs to the recording
            }
            // The callbacks are cleared before the disconnect, so the state change it causes is
            // not taken for a failure and no later call gets a pointer to this object.
            pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_overflow_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) {
                pa_stream_disconnect(stream_.get());
            }
        }
        phase_ = Phase::stopped;
        if (context_) {
            pa_context_set_state_callback(context_.get(), nullptr, nullptr);
            pa_context_disconnect(context_.get());
        }
    }
    // Joins the loop thread, so the lock must be free by now: that thread needs it to leave its
    // loop. For the same reason a handler must not call stop from the loop thread.
    pa_threaded_mainloop_stop(mainloop_.get());
    // With the thread joined no lock is needed. The stream goes before its context, and the
    // context before the loop whose API it uses.
    stream_.reset();
    context_.reset();
    mainloop_.reset();
}

} // namespace sorvane
