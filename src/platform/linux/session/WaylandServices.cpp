#include "platform/linux/session/WaylandServices.h"

#include "app/DebugLog.h"
#include "platform/linux/portal/RemoteDesktopPortal.h"
#include "platform/linux/uinput/UinputError.h"
#include "platform/linux/uinput/UinputKeyboard.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/ForeignToplevelFocus.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandError.h"
#include "platform/linux/wayland/WaylandProbe.h"
#include "platform/linux/wayland/WaylandVirtualKeyboard.h"

#include <QDBusConnection>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace sorvane {

namespace {

/// How long the launch waits for the portal to restore a session it has a token for.
constexpr std::chrono::milliseconds restoredSessionWait{2000};

/// A keyboard client that sends nothing: every send fails with the reason.
class NoKeysClient final : public KeyboardClient {
public:
    explicit NoKeysClient(std::string reason) : reason_(std::move(reason)) {}
    void sendPaste() override { throw std::runtime_error(reason_); }
    void sendEnter() override { throw std::runtime_error(reason_); }

private:
    std::string reason_;
};

/// Forwards to a keyboard that outlives the client.
class ForwardingKeyboardClient final : public KeyboardClient {
public:
    explicit ForwardingKeyboardClient(std::shared_ptr<UinputKeyboard> keyboard)
        : keyboard_(std::move(keyboard)) {}
    void sendPaste() override { keyboard_->sendPaste(); }
    void sendEnter() override { keyboard_->sendEnter(); }

private:
    std::shared_ptr<UinputKeyboard> keyboard_;
};

void logAccess(const RemoteDesktopPortal::AccessResult& result) {
    switch (result.outcome) {
    case RemoteDesktopPortal::AccessResult::Outcome::granted:
        DebugLog::write("remote desktop access granted: " + result.detail);
        return;
    case RemoteDesktopPortal::AccessResult::Outcome::refused:
        DebugLog::write("remote desktop access refused: " + result.detail +
                        "; the text stays on the clipboard until it is allowed from the diagnostics");
        return;
    case RemoteDesktopPortal::AccessResult::Outcome::failed:
        DebugLog::write("remote desktop access failed: " + result.detail);
        return;
    }
}

} // namespace

bool WaylandServices::canSendKeys() const {
    switch (choices.paste) {
    case PasteMechanism::virtualKeyboard:
        return virtualKeyboard && connection && !connection->isBroken();
    case PasteMechanism::remoteDesktopPortal:
        return remoteDesktop && remoteDesktop->hasSession();
    case PasteMechanism::uinput:
        return uinput != nullptr;
    case PasteMechanism::none:
        break;
    }
    return false;
}

std::string WaylandServices::whyNoKeys() const {
    if (canSendKeys()) {
        return {};
    }
    switch (choices.paste) {
    case PasteMechanism::virtualKeyboard:
        return "the connection to the Wayland compositor is lost";
    case PasteMechanism::remoteDesktopPortal:
        return "no remote desktop session: the desktop's permission to send keys was not given";
    case PasteMechanism::uinput:
    case PasteMechanism::none:
        break;
    }
    return "no way to send keys in this Wayland session: " + choices.pasteReason;
}

std::unique_ptr<KeyboardClient> WaylandServices::makeKeyboardClient() {
    switch (choices.paste) {
    case PasteMechanism::virtualKeyboard:
        if (virtualKeyboard) {
            return virtualKeyboard->makeKeyboardClient();
        }
        break;
    case PasteMechanism::remoteDesktopPortal:
        if (remoteDesktop) {
            return remoteDesktop->makeUncheckedKeyboardClient();
        }
        break;
    case PasteMechanism::uinput:
        if (uinput) {
            return std::make_unique<ForwardingKeyboardClient>(uinput);
        }
        break;
    case PasteMechanism::none:
        break;
    }
    return std::make_unique<NoKeysClient>(whyNoKeys());
}

void WaylandAccessibilityTrust::requestTrust() {
    if (services_->choices.paste == PasteMechanism::remoteDesktopPortal && services_->remoteDesktop) {
        services_->remoteDesktop->requestAccess(logAccess);
    }
}

std::shared_ptr<WaylandServices> makeWaylandServices(std::shared_ptr<Settings> settings,
                                                     FileDescriptorWatcher& watcher,
                                                     const std::string& ownAppID) {
    auto services = std::make_shared<WaylandServices>();
    std::string compositorProblem;
    try {
        services->connection = std::make_shared<WaylandConnection>();
        services->connection->watch(watcher);
    } catch (const WaylandError& error) {
        compositorProblem = error.what();
    }
    services->offers =
        probeWaylandOffers(services->connection.get(), compositorProblem, QDBusConnection::sessionBus());

    // Each mechanism is made now; one the compositor or the kernel refuses gives way to the next.
    for (;;) {
        services->choices = chooseWaylandMechanisms(services->offers);
        try {
            switch (services->choices.paste) {
            case PasteMechanism::virtualKeyboard:
                services->virtualKeyboard = std::make_shared<WaylandVirtualKeyboard>(services->connection);
                break;
            case PasteMechanism::remoteDesktopPortal:
                services->remoteDesktop = std::make_shared<RemoteDesktopPortal>(settings);
                break;
            case PasteMechanism::uinput:
                services->uinput = std::make_shared<UinputKeyboard>();
                break;
            case PasteMechanism::none:
                break;
            }
            break;
        } catch (const WaylandError& error) {
            DebugLog::write(std::string("wayland virtual keyboard unavailable: ") + error.what());
            services->offers.virtualKeyboard = false;
        } catch (const UinputError& error) {
            services->offers.uinputWritable = false;
            services->offers.uinputProblem = error.what();
        }
    }
    if (services->choices.focusFromToplevels) {
        try {
            services->focus = std::make_shared<ForeignToplevelFocus>(services->connection, ownAppID);
        } catch (const WaylandError& error) {
            DebugLog::write(std::string("wayland toplevel list unavailable: ") + error.what());
            services->choices.focusFromToplevels = false;
        }
    }
    if (services->choices.clipboardControl) {
        try {
            services->clipboard = std::make_shared<DataControlClipboard>(services->connection);
        } catch (const WaylandError& error) {
            DebugLog::write(std::string("wayland clipboard control unavailable: ") + error.what());
            services->choices.clipboardControl = false;
        }
    }
    DebugLog::write(describeChoices(services->offers, services->choices));
    if (services->remoteDesktop) {
        // With a stored restore token the desktop answers at once, without a dialog: the launch
        // waits a moment for it, so the first check of the keys finds the session. Without one,
        // the dialog waits for the user, and so does nothing else.
        const bool restoring =
            settings->stringValue(RemoteDesktopPortal::restoreTokenSettingKey).value_or("") != "";
        QEventLoop wait;
        // The answer may come after the wait gave up: it then only logs.
        auto waiting = std::make_shared<QEventLoop*>(restoring ? &wait : nullptr);
        services->remoteDesktop->requestAccess([waiting](const RemoteDesktopPortal::AccessResult& result) {
            logAccess(result);
            if (*waiting != nullptr) {
                (*waiting)->quit();
                *waiting = nullptr;
            }
        });
        if (*waiting != nullptr) {
            QTimer::singleShot(restoredSessionWait, &wait, &QEventLoop::quit);
            wait.exec(QEventLoop::ExcludeUserInputEvents);
            *waiting = nullptr;
        }
    }
    return services;
}

} // namespace sorvane
