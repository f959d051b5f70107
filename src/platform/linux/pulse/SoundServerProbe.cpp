/*
 * Questions the sound server through a private PulseAudio main loop that runs on the calling
 * thread. The steps form a chain in which each callback starts the next request: the context
 * becomes ready, the server describes itself, then its default source is looked up by name. The
 * callbacks share one Probe on the stack of probeSoundServer, which turns the loop until the chain
 * ends or the deadline passes.
 */
#include "platform/linux/pulse/SoundServerProbe.h"

#include <memory>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>
#include <string_view>

namespace sorvane {

namespace {

// `done` means the chain has ended, with or without a usable answer; `expired` only that the time
// is up. If both are set in the same turn of the loop, `done` wins and the status is kept.
struct Probe {
    SoundServerStatus status;
    bool done = false;
    bool expired = false;
};

struct MainloopFree {
    void operator()(pa_mainloop* loop) const noexcept { pa_mainloop_free(loop); }
};
// Disconnecting a live context changes its state, so contextState may run once more from here. The
// Probe must therefore outlive the context.
struct ContextUnref {
    void operator()(pa_context* context) const noexcept {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

} // namespace

std::string describeSoundServer(const std::string& name, const std::string& version) {
    // PipeWire's PulseAudio service calls itself "PulseAudio (on PipeWire 0.3.65)" and gives the
    // PulseAudio version whose protocol it speaks: each number is named for what it is.
    constexpr std::string_view marker = "(on PipeWire ";
    const std::size_t at = name.find(marker);
    if (at != std::string::npos && name.back() == ')') {
        // For "PulseAudio (on PipeWire 0.3.65)", 31 characters long, the marker starts at 11 and
        // has 13 characters: the number starts at 24 and has 31 - 1 - 11 - 13 = 6 characters,
        // "0.3.65".
        const std::string pipewire = name.substr(at + marker.size(), name.size() - 1 - at - marker.size());
        return "PipeWire " + pipewire + " (PulseAudio service" +
               (version.empty() ? std::string() : ", protocol of PulseAudio " + version) + ")";
    }
    return version.empty() ? name : name + " " + version;
}

namespace {

void sourceInfo(pa_context* /*context*/, const pa_source_info* info, int eol, void* userdata) {
    auto* probe = static_cast<Probe*>(userdata);
    // A nonzero eol carries no source: it ends the list or reports an error. For a name whose
    // source is gone, defaultSourceExists thus stays false.
    if (eol != 0) {
        probe->done = true;
        return;
    }
    if (info != nullptr) {
        probe->status.defaultSourceExists = true;
        probe->status.defaultSourceIsMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
}

void serverInfo(pa_context* context, const pa_server_info* info, void* userdata) {
    auto* probe = static_cast<Probe*>(userdata);
    probe->status.reachable = true;
    if (info == nullptr) {
        probe->done = true;
        return;
    }
    probe->status.serverName =
        describeSoundServer(info->server_name != nullptr ? info->server_name : "",
                            info->server_version != nullptr ? info->server_version : "");
    probe->status.defaultSource = info->default_source_name != nullptr ? info->default_source_name : "";
    if (probe->status.defaultSource.empty()) {
        probe->done = true;
        return;
    }
    // The name alone does not prove that the source exists, so it is looked up; sourceInfo then
    // ends the chain.
    pa_operation* operation =
        pa_context_get_source_info_by_name(context, probe->status.defaultSource.c_str(), sourceInfo, probe);
    if (operation == nullptr) {
        probe->done = true;
        return;
    }
    // Gives up only this reference: the request goes on and its callback still comes.
    pa_operation_unref(operation);
}

void contextState(pa_context* context, void* userdata) {
    auto* probe = static_cast<Probe*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        pa_operation* operation = pa_context_get_server_info(context, serverInfo, probe);
        if (operation == nullptr) {
            probe->status.failure = pa_strerror(pa_context_errno(context));
            probe->done = true;
            return;
        }
        pa_operation_unref(operation);
        return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        probe->status.failure = pa_strerror(pa_context_errno(context));
        probe->done = true;
        return;
    // The states passed through while connecting need no action.
    default:
        return;
    }
}

void deadlineReached(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                     void* userdata) {
    static_cast<Probe*>(userdata)->expired = true;
}

} // namespace

SoundServerStatus probeSoundServer(std::chrono::milliseconds limit) {
    Probe probe;
    // Declared after the Probe and before the context, so that destruction runs in the order
    // context, loop, Probe.
    const std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) {
        probe.status.failure = "out of memory";
        return probe.status;
    }
    pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
    const std::unique_ptr<pa_context, ContextUnref> context(pa_context_new(api, "Sorvane"));
    if (!context) {
        probe.status.failure = "out of memory";
        return probe.status;
    }
    pa_context_set_state_callback(context.get(), contextState, &probe);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        probe.status.failure = pa_strerror(pa_context_errno(context.get()));
        return probe.status;
    }
    struct timeval deadline {};
    // The timer takes a point in time, not a duration: a limit of 2000 ms adds 2,000,000
    // microseconds to the current time.
    pa_timeval_add(pa_gettimeofday(&deadline), static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, deadlineReached, &probe);
    while (!probe.done && !probe.expired) {
        // Blocks until something happens; the timer makes sure that a silent server cannot hold it
        // for ever.
        if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
            break;
        }
    }
    api->time_free(timer);
    if (!probe.done) {
        // Drops a half-filled answer: with the server's reply in but the source lookup still open,
        // the status would read as a server without a default source.
        probe.status = SoundServerStatus{};
        probe.status.failure = "the sound server did not answer in time";
    }
    return probe.status;
}

} // namespace sorvane
