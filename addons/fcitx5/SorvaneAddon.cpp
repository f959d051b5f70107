// Sorvane's fcitx5 module: a D-Bus object on fcitx5's own session-bus connection that tells the
// focused input context and commits a text into the one Sorvane names, for callers of the same
// user only (src/core/delivery/InputMethodCommitProtocol.h describes the interface). Everything
// runs on fcitx5's event loop.

#include "CommitRules.h"
#include "core/delivery/InputMethodCommitProtocol.h"

#include <dbus_public.h>
#include <fcitx-utils/capabilityflags.h>
#include <fcitx-utils/dbus/bus.h>
#include <fcitx-utils/dbus/message.h>
#include <fcitx-utils/dbus/objectvtable.h>
#include <fcitx-utils/eventdispatcher.h>
#include <fcitx-utils/key.h>
#include <fcitx-utils/log.h>
#include <fcitx-utils/textformatflags.h>
#include <fcitx/addonfactory.h>
#include <fcitx/addoninstance.h>
#include <fcitx/addonmanager.h>
#include <fcitx/inputcontext.h>
#include <fcitx/inputcontextmanager.h>
#include <fcitx/inputpanel.h>
#include <fcitx/instance.h>
#include <fcitx/text.h>
#ifdef SORVANE_FCITX5_WAYLAND
#include <wayland-client.h>
#include <wayland_public.h>
#endif

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace sorvane::fcitx5 {
namespace {

namespace Protocol = InputMethodCommitProtocol;

FCITX_DEFINE_LOG_CATEGORY(sorvaneLog, "sorvane");
#define SORVANE_LOG(LEVEL) FCITX_LOGC(::sorvane::fcitx5::sorvaneLog, LEVEL)

// The signatures of the methods below are literals (fcitx5's macros need them so); they are the
// protocol's.
static_assert(std::string_view(Protocol::focusedContextReplySignature) == "sssbb");
static_assert(std::string_view(Protocol::commitArgumentSignature) == "ssb");
static_assert(std::string_view(Protocol::commitReplySignature) == "bs");

/// X11's key code of Return (evdev's 28 + 8). Some clients drop a forwarded key without one
/// (GNOME's).
constexpr int returnKeyCode = 36;
/// How long the bus may take to name a caller's user.
constexpr std::uint64_t callerLookupMicroseconds = 2'000'000;

using FocusedContextReply = std::tuple<std::string, std::string, std::string, bool, bool>;
using CommitReply = std::tuple<bool, std::string>;

std::vector<PreeditSegment> segmentsOf(const fcitx::Text& text) {
    std::vector<PreeditSegment> segments;
    segments.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const fcitx::TextFormatFlags format = text.formatAt(static_cast<int>(i));
        segments.push_back({text.stringAt(static_cast<int>(i)),
                            format.testAny(fcitx::TextFormatFlags{fcitx::TextFormatFlag::Underline,
                                                                  fcitx::TextFormatFlag::HighLight}),
                            format.test(fcitx::TextFormatFlag::DontCommit)});
    }
    return segments;
}

/// The open composition of the context: what the client shows, or else what fcitx5 draws for a
/// client that shows none.
std::string openComposition(fcitx::InputContext& context) {
    fcitx::InputPanel& panel = context.inputPanel();
    std::string shown = compositionText(segmentsOf(panel.clientPreedit()));
    if (!shown.empty()) {
        return shown;
    }
    return compositionText(segmentsOf(panel.preedit()));
}

bool isPassword(const fcitx::InputContext& context) {
    return context.capabilityFlags().test(fcitx::CapabilityFlag::Password);
}

class SorvaneAddon;

/// The object on the bus. Each call is first checked to come from a connection of fcitx5's own
/// user.
class InputMethodObject : public fcitx::dbus::ObjectVTable<InputMethodObject> {
public:
    explicit InputMethodObject(SorvaneAddon& addon) : addon_(addon) {}

    FocusedContextReply focusedContext();
    CommitReply commit(const std::string& id, const std::string& text, bool pressReturn);

private:
    void checkCaller();

    SorvaneAddon& addon_;
    FCITX_OBJECT_VTABLE_METHOD(focusedContext, Protocol::focusedContextMethod, "", "sssbb");
    FCITX_OBJECT_VTABLE_METHOD(commit, Protocol::commitMethod, "ssb", "bs");
};

class SorvaneAddon : public fcitx::AddonInstance {
public:
    explicit SorvaneAddon(fcitx::Instance* instance) : instance_(instance) {
        dispatcher_.attach(&instance_->eventLoop());
        fcitx::AddonInstance* dbusModule = instance_->addonManager().addon("dbus", true);
        if (dbusModule == nullptr) {
            throw std::runtime_error("fcitx5's dbus module is not loaded");
        }
        bus_ = dbusModule->call<fcitx::IDBusModule::bus>();
        object_ = std::make_unique<InputMethodObject>(*this);
        if (!bus_->addObjectVTable(Protocol::objectPath, Protocol::interfaceName, *object_)) {
            throw std::runtime_error("the object path is taken");
        }
        const bool named = bus_->requestName(
            Protocol::busName,
            fcitx::Flags<fcitx::dbus::RequestNameFlag>{fcitx::dbus::RequestNameFlag::ReplaceExisting,
                                                       fcitx::dbus::RequestNameFlag::AllowReplacement,
                                                       fcitx::dbus::RequestNameFlag::Queue});
#ifdef SORVANE_FCITX5_WAYLAND
        if (fcitx::AddonInstance* waylandModule = instance_->addonManager().addon("wayland", true)) {
            connectionCreated_ = waylandModule->call<fcitx::IWaylandModule::addConnectionCreatedCallback>(
                [this](const std::string& name, wl_display* display, fcitx::FocusGroup*) {
                    displays_[name] = display;
                });
            connectionClosed_ = waylandModule->call<fcitx::IWaylandModule::addConnectionClosedCallback>(
                [this](const std::string& name, wl_display*) { displays_.erase(name); });
        }
#endif
        SORVANE_LOG(Info) << "sorvane addon loaded busName=" << Protocol::busName << " named=" << named
                          << " path=" << Protocol::objectPath;
    }

    ~SorvaneAddon() override {
        if (bus_ != nullptr) {
            bus_->releaseName(Protocol::busName);
        }
        object_.reset();
        dispatcher_.detach();
    }

    FocusedContextReply focusedContext() {
        fcitx::InputContext* context = instance_->inputContextManager().lastFocusedInputContext();
        if (context == nullptr || !context->hasFocus()) {
            return {"", "", "", false, false};
        }
        return {contextIdentifier(context->uuid()), context->program(), context->frontend(),
                isPassword(*context), !openComposition(*context).empty()};
    }

    CommitReply commit(const std::string& id, const std::string& text, bool pressReturn) {
        const char* refusal = textRefusal(text);
        fcitx::InputContext* context = nullptr;
        if (*refusal == '\0') {
            const std::optional<ContextUUID> uuid = parseContextIdentifier(id);
            context = uuid ? instance_->inputContextManager().findByUUID(*uuid) : nullptr;
            if (context == nullptr) {
                refusal = Protocol::noSuchContext;
            } else if (!context->hasFocus()) {
                refusal = Protocol::notFocused;
            } else if (isPassword(*context)) {
                refusal = Protocol::password;
            }
        }
        if (*refusal != '\0') {
            SORVANE_LOG(Info) << "sorvane commit committed=false reason=" << refusal;
            return {false, refusal};
        }

        // The composition and the text go as one string: committed apart, the composition was
        // lost in GNOME's programs. The engine then drops its copy of the composition.
        const std::string composition = openComposition(*context);
        context->commitString(composition + text);
        if (!composition.empty()) {
            context->reset();
        }
        if (pressReturn) {
            const fcitx::Key returnKey(FcitxKey_Return, fcitx::KeyStates(), returnKeyCode);
            context->forwardKey(returnKey, false);
            context->forwardKey(returnKey, true);
        }
        flushWayland();
        // fcitx5 sends what the frontends queue after this call as well (the preedit's update
        // after the reset): flush once more when this turn of the event loop is over.
        dispatcher_.schedule([this] { flushWayland(); });
        SORVANE_LOG(Info) << "sorvane commit committed=true frontend=" << context->frontend()
                          << " program=" << context->program() << " bytes=" << text.size()
                          << " compositionBytes=" << composition.size() << " return=" << pressReturn;
        return {true, Protocol::noReason};
    }

private:
    /// fcitx5 5.0 flushes its Wayland connections only after the events it reads: a commit made
    /// outside key handling would wait in the buffer for the next key.
    void flushWayland() {
#ifdef SORVANE_FCITX5_WAYLAND
        for (const auto& [name, display] : displays_) {
            wl_display_flush(display);
        }
#endif
    }

    fcitx::Instance* instance_;
#ifdef SORVANE_FCITX5_WAYLAND
    std::map<std::string, wl_display*> displays_;
    std::unique_ptr<fcitx::HandlerTableEntry<fcitx::WaylandConnectionCreated>> connectionCreated_;
    std::unique_ptr<fcitx::HandlerTableEntry<fcitx::WaylandConnectionClosed>> connectionClosed_;
#endif
    fcitx::EventDispatcher dispatcher_;
    fcitx::dbus::Bus* bus_ = nullptr;
    std::unique_ptr<InputMethodObject> object_;
};

void InputMethodObject::checkCaller() {
    fcitx::dbus::Message* message = currentMessage();
    fcitx::dbus::Message query = bus()->createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetConnectionUnixUser");
    query << message->sender();
    fcitx::dbus::Message reply = query.call(callerLookupMicroseconds);
    std::uint32_t uid = 0;
    if (!reply || reply.isError() || !(reply >> uid)) {
        SORVANE_LOG(Warn) << "sorvane caller refused reason=unknown-user";
        throw fcitx::dbus::MethodCallError(Protocol::accessDeniedError, "the caller's user is unknown");
    }
    if (uid != getuid()) {
        SORVANE_LOG(Warn) << "sorvane caller refused reason=other-user uid=" << uid;
        throw fcitx::dbus::MethodCallError(Protocol::accessDeniedError, "only fcitx5's own user may call");
    }
}

FocusedContextReply InputMethodObject::focusedContext() {
    checkCaller();
    return addon_.focusedContext();
}

CommitReply InputMethodObject::commit(const std::string& id, const std::string& text, bool pressReturn) {
    checkCaller();
    return addon_.commit(id, text, pressReturn);
}

class SorvaneAddonFactory : public fcitx::AddonFactory {
public:
    fcitx::AddonInstance* create(fcitx::AddonManager* manager) override {
        return new SorvaneAddon(manager->instance());
    }
};

} // namespace
} // namespace sorvane::fcitx5

FCITX_ADDON_FACTORY(sorvane::fcitx5::SorvaneAddonFactory)
