/*
 * Reads or switches the mute of a sound server sink through a private libpulse main loop that runs
 * on the calling thread for the length of one call. state() and setMuted() put their first request
 * in a Conversation; converse() connects and turns the loop while callbacks carry the work on,
 * from the ready context through the default sink's name, where needed, to the sink query or mute
 * command. The callbacks write into an object on the caller's stack, so converse() has to release
 * the context before it returns.
 */
#include "platform/linux/media/PulseOutputMute.h"

#include <functional>
#include <memory>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>

namespace sorvane {

namespace {

struct MainloopFree {
    void operator()(pa_mainloop* loop) const noexcept { pa_mainloop_free(loop); }
};
// Disconnecting needs a live context, so it comes before the reference is dropped. It also moves a
// live context to the terminated state, which calls the state callback if one is set.
struct ContextRelease {
    void operator()(pa_context* context) const noexcept {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

/// One short conversation with the server: connect, then `ready` runs once the context is ready;
/// the callbacks set `done` when they have their answer.
struct Conversation {
    std::function<void(pa_context*)> ready;
    bool connected = false;
    bool done = false;
    bool expired = false;
    std::string failure;

    void fail(pa_context* context) {
        failure = pa_strerror(pa_context_errno(context));
        done = true;
    }
};

void contextState(pa_context* context, void* userdata) {
    auto* conversation = static_cast<Conversation*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        conversation->connected = true;
        conversation->ready(context);
        return;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // A connection lost after the answer arrived must not overwrite a finished result. Before
        // that, fail() also sets done, which ends the loop without waiting for the time limit.
        if (!conversation->done) {
            conversation->fail(context);
        }
        return;
    default:
        return;
    }
}

void deadlineReached(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                     void* userdata) {
    static_cast<Conversation*>(userdata)->expired = true;
}

/// Runs the conversation to its end or to the time limit. False when there was no server to
/// talk to (failure then says why).
void converse(Conversation& conversation, std::chrono::milliseconds limit) {
    // Declared before the context so that it is destroyed after it: the context works through this
    // loop's API.
    const std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) {
        conversation.failure = "out of memory";
        return;
    }
    pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
    const std::unique_ptr<pa_context, ContextRelease> context(pa_context_new(api, "Sorvane"));
    if (!context) {
        conversation.failure = "out of memory";
        return;
    }
    pa_context_set_state_callback(context.get(), contextState, &conversation);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        conversation.failure = pa_strerror(pa_context_errno(context.get()));
        return;
    }
    struct timeval deadline {};
    // One absolute deadline covers connecting and the requests together. A limit of 1000 ms
    // becomes 1,000,000 µs added to the current time.
    pa_timeval_add(pa_gettimeofday(&deadline), static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, deadlineReached, &conversation);
    // Callbacks run inside the iterate call, on this thread, so the flags need no lock. The call
    // blocks until something happens; the timer wakes it when the server stays silent.
    while (!conversation.done && !conversation.expired) {
        if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
            break;
        }
    }
    api->time_free(timer);
    if (!conversation.done && conversation.failure.empty()) {
        conversation.failure = "the sound server did not answer in time";
    }
    // Releasing the context at the end of the scope changes its state. After a timeout done is
    // still false, so contextState() would then replace the timeout text with another error.
    pa_context_set_state_callback(context.get(), nullptr, nullptr);
}

struct StateQuery {
    Conversation conversation;
    OutputMute::State state;
};

// Called with eol 0 for the sink's entry, then with a positive eol at the end of the list, or with
// a negative one on an error. A muted sink sets muted to true in the first call and ends the
// conversation in the second.
void sinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<StateQuery*>(userdata);
    if (eol < 0) {
        query->conversation.fail(context);
        return;
    }
    if (eol > 0) {
        if (!query->state.muted) {
            query->state.failure = "the default sink " + query->state.sink + " does not exist";
        }
        query->conversation.done = true;
        return;
    }
    if (info != nullptr) {
        query->state.muted = info->mute != 0;
    }
}

void serverInfoForState(pa_context* context, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<StateQuery*>(userdata);
    if (info == nullptr || info->default_sink_name == nullptr || *info->default_sink_name == '\0') {
        query->state.failure = "the sound server has no default sink";
        query->conversation.done = true;
        return;
    }
    query->state.sink = info->default_sink_name;
    pa_operation* operation =
        pa_context_get_sink_info_by_name(context, info->default_sink_name, sinkInfo, query);
    if (operation == nullptr) {
        query->conversation.fail(context);
        return;
    }
    // This gives up our handle without cancelling the request; sinkInfo() still gets the answer.
    pa_operation_unref(operation);
}

struct MuteCommand {
    Conversation conversation;
    bool muted = false;
    OutputMute::CommandResult result;
};

void muteApplied(pa_context* context, int success, void* userdata) {
    auto* command = static_cast<MuteCommand*>(userdata);
    command->result.succeeded = success != 0;
    if (success == 0) {
        command->result.failure = pa_strerror(pa_context_errno(context));
    }
    command->conversation.done = true;
}

void sendMute(pa_context* context, MuteCommand& command) {
    pa_operation* operation = pa_context_set_sink_mute_by_name(context, command.result.sink.c_str(),
                                                               command.muted ? 1 : 0, muteApplied, &command);
    if (operation == nullptr) {
        command.conversation.fail(context);
        return;
    }
    // Set when the request is queued, not when it is confirmed. If the time limit passes after
    // this, the result has reached without succeeded: the mute may or may not have changed.
    command.result.reached = true;
    pa_operation_unref(operation);
}

void serverInfoForCommand(pa_context* context, const pa_server_info* info, void* userdata) {
    auto* command = static_cast<MuteCommand*>(userdata);
    if (info == nullptr || info->default_sink_name == nullptr || *info->default_sink_name == '\0') {
        command->result.failure = "the sound server has no default sink";
        command->conversation.done = true;
        return;
    }
    // The name goes back to the caller, who can then undo the change on the same sink even if the
    // default has moved since.
    command->result.sink = info->default_sink_name;
    sendMute(context, *command);
}

} // namespace

PulseOutputMute::PulseOutputMute(std::chrono::milliseconds limit) : limit_(limit) {}

OutputMute::State PulseOutputMute::state() {
    StateQuery query;
    query.conversation.ready = [&query](pa_context* context) {
        pa_operation* operation = pa_context_get_server_info(context, serverInfoForState, &query);
        if (operation == nullptr) {
            query.conversation.fail(context);
            return;
        }
        pa_operation_unref(operation);
    };
    converse(query.conversation, limit_);
    if (!query.conversation.failure.empty() && query.state.failure.empty()) {
        query.state.failure = query.conversation.failure;
    }
    // The sink's entry may have arrived before the time limit cut off the end of the list. Its
    // value is dropped then, so that a mute state is not returned together with a failure.
    if (!query.state.failure.empty()) {
        query.state.muted.reset();
    }
    return query.state;
}

OutputMute::CommandResult PulseOutputMute::setMuted(bool muted, const std::string& sink) {
    MuteCommand command;
    command.muted = muted;
    command.result.sink = sink;
    command.conversation.ready = [&command](pa_context* context) {
        if (!command.result.sink.empty()) {
            sendMute(context, command);
            return;
        }
        pa_operation* operation = pa_context_get_server_info(context, serverInfoForCommand, &command);
        if (operation == nullptr) {
            command.conversation.fail(context);
            return;
        }
        pa_operation_unref(operation);
    };
    converse(command.conversation, limit_);
    // The most specific reason wins: the text a callback left in the result, then the
    // conversation's error, then the general sentence.
    if (!command.result.succeeded && command.result.failure.empty()) {
        command.result.failure = command.conversation.failure.empty() ? "the sound server refused the change"
                                                                      : command.conversation.failure;
    }
    return command.result;
}

} // namespace sorvane
