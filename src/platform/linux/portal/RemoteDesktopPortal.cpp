/*
 * Obtains keyboard control from the desktop by a chain of portal requests, then types key chords
 * through the session it gets. Each response handler starts the next step or ends the chain in
 * `finishRequest`, which records the result and hands it to all waiting callbacks from the event
 * loop. `State` is shared by these steps and by the typing code, and its phase decides whether
 * keys may be sent. Calls and pauses while typing turn the event loop, so the session can close in
 * the middle of a chord.
 */
#include "RemoteDesktopPortal.h"

#include "PortalClient.h"
#include "app/DebugLog.h"

#include <QDBusObjectPath>
#include <QEventLoop>
#include <QTimer>

namespace sorvane {

namespace {

constexpr const char* remoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
// Device types are bits in a mask, and keyboard is the lowest. These constants are unsigned
// because the type inside a QVariant sets the D-Bus signature: a plain int would go out as "i"
// where the portal takes "u".
constexpr std::uint32_t keyboardDevice = 1;
constexpr std::uint32_t persistUntilRevoked = 2;

QString latin1(const char* text) {
    return QString::fromLatin1(text);
}

PortalError noSessionError() {
    return PortalError(PortalError::Kind::noSession, "no remote desktop session");
}

/// One paste's keys through a portal that outlives it.
class RemoteDesktopKeyboardClient final : public KeyboardClient {
public:
    explicit RemoteDesktopKeyboardClient(RemoteDesktopPortal& portal) : portal_(portal) {}
    void sendPaste() override { portal_.sendPaste(); }
    void sendEnter() override { portal_.sendEnter(); }

private:
    RemoteDesktopPortal& portal_;
};

} // namespace

// Held by shared_ptr so that deferred callbacks can keep a weak_ptr and notice that the portal
// object is gone. The phase goes from idle to requesting, then to started on success or back to
// idle on failure.
struct RemoteDesktopPortal::State {
    enum class Phase { idle, requesting, started };
    Phase phase = Phase::idle;
    // Empty when there is no session. It is filled as soon as CreateSession answers, so a path
    // here does not yet mean that keys may be sent; the phase tells that.
    QString session;
    // Remembered from SelectDevices to Start, where it decides whether a stored token has been
    // used up.
    bool restoreTokenSent = false;
    std::vector<AccessCallback> waiting;
    std::optional<AccessResult> last;
    /// The desktop answered that it takes no key symbols: key codes from then on.
    bool keycodesOnly = false;
};

// `client_` reads the connection from `options_`, not from the moved-from parameter, so `options_`
// must stay declared before `client_`.
RemoteDesktopPortal::RemoteDesktopPortal(std::shared_ptr<Settings> settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)),
      client_(std::make_unique<PortalClient>(options_.connection.value_or(QDBusConnection::sessionBus()))),
      state_(std::make_shared<State>()) {}

RemoteDesktopPortal::~RemoteDesktopPortal() {
    // This also covers a session whose consent is still being asked for. The message goes out
    // before the members, `client_` among them, are destroyed.
    if (!state_->session.isEmpty()) {
        client_->callAndForget(state_->session, latin1(sessionInterface), QStringLiteral("Close"), {});
    }
}

bool RemoteDesktopPortal::hasSession() const {
    return state_->phase == State::Phase::started;
}

bool RemoteDesktopPortal::isRequestingAccess() const {
    return state_->phase == State::Phase::requesting;
}

std::optional<RemoteDesktopPortal::AccessResult> RemoteDesktopPortal::lastAccessResult() const {
    return state_->last;
}

void RemoteDesktopPortal::requestAccess(AccessCallback done) {
    if (state_->phase == State::Phase::started) {
        // The timer has no context object to cancel it, so the weak pointer is what keeps `done`
        // from running after the portal is destroyed.
        QTimer::singleShot(0, [weak = std::weak_ptr<State>(state_), done = std::move(done)] {
            if (weak.lock()) {
                done({AccessResult::Outcome::granted, "the remote desktop session is already started"});
            }
        });
        return;
    }
    // Queued before the phase is looked at, so the caller that starts the request and those that
    // join it are answered from the same list.
    state_->waiting.push_back(std::move(done));
    if (state_->phase == State::Phase::requesting) {
        return;
    }
    state_->phase = State::Phase::requesting;
    createSession();
}

void RemoteDesktopPortal::createSession() {
    QVariantMap options{{QStringLiteral("session_handle_token"), PortalClient::newToken("sorvane_session")}};
    // Capturing plain `this` works here and in the later steps because `client_` is a member, and
    // destroying it drops pending answers.
    client_->request(
        latin1(remoteDesktopInterface), QStringLiteral("CreateSession"), {}, options,
        [this](const PortalResponse& response) {
            if (response.callError) {
                finishRequest(
                    {AccessResult::Outcome::failed, "no remote desktop portal: " + *response.callError});
                return;
            }
            const QString session =
                PortalClient::objectPathOf(response.results.value(QStringLiteral("session_handle")));
            // A response code of 0 without a session handle is a failure too, since the later
            // steps need the path.
            if (!response.succeeded() || session.isEmpty()) {
                finishRequest(
                    {AccessResult::Outcome::failed, "the remote desktop portal made no session (response " +
                                                        std::to_string(response.code) + ")"});
                return;
            }
            state_->session = session;
            client_->subscribe(session, latin1(sessionInterface), QStringLiteral("Closed"),
                               [this, session](const QDBusMessage&) {
                                   // Subscriptions last as long as the client, so one from an
                                   // earlier session can still fire after a new request. Comparing
                                   // paths keeps it from ending the newer session.
                                   if (state_->session != session) {
                                       return;
                                   }
                                   DebugLog::write("remote desktop: the desktop closed the session");
                                   state_->session.clear();
                                   // Going back to idle makes `hasSession` false and lets the next
                                   // `requestAccess` create a new session.
                                   if (state_->phase == State::Phase::started) {
                                       state_->phase = State::Phase::idle;
                                       state_->last =
                                           AccessResult{AccessResult::Outcome::failed,
                                                        "the desktop closed the remote desktop session"};
                                   }
                               });
            selectDevices();
        });
}

void RemoteDesktopPortal::selectDevices() {
    QVariantMap options{{QStringLiteral("types"), QVariant::fromValue(keyboardDevice)},
                        {QStringLiteral("persist_mode"), QVariant::fromValue(persistUntilRevoked)}};
    const std::optional<std::string> token = settings_->stringValue(restoreTokenSettingKey);
    // An empty stored value counts as no token, so the option is left out rather than sent empty.
    state_->restoreTokenSent = token && !token->empty();
    if (state_->restoreTokenSent) {
        options.insert(QStringLiteral("restore_token"), QString::fromStdString(*token));
    }
    // The devices and the restore token must be given before Start, because Start is the step that
    // acts on them.
    client_->request(
        latin1(remoteDesktopInterface), QStringLiteral("SelectDevices"),
        {QVariant::fromValue(QDBusObjectPath(state_->session))}, options,
        [this](const PortalResponse& response) {
            if (!response.succeeded()) {
                finishRequest({AccessResult::Outcome::failed,
                               "the remote desktop portal did not take the keyboard request: " +
                                   response.callError.value_or("response " + std::to_string(response.code))});
                return;
            }
            start();
        });
}

void RemoteDesktopPortal::start() {
    client_->request(
        latin1(remoteDesktopInterface), QStringLiteral("Start"),
        {QVariant::fromValue(QDBusObjectPath(state_->session)), QString()}, {},
        [this](const PortalResponse& response) {
            // On a failed response this is simply empty; it is used only after the checks below
            // have passed.
            const QString newToken = response.results.value(QStringLiteral("restore_token")).toString();
            if (response.callError || response.code != 0) {
                // A token the desktop would not honour is no use to the next launch either.
                settings_->remove(restoreTokenSettingKey);
                // Code 1 is the user's own no and is reported as refused. Code 2 or a failed call
                // becomes failed, with the call error preferred over the number in the sentence.
                if (!response.callError && response.code == 1) {
                    finishRequest({AccessResult::Outcome::refused, "the user declined keyboard control"});
                } else {
                    finishRequest(
                        {AccessResult::Outcome::failed,
                         "the remote desktop session did not start: " +
                             response.callError.value_or("response " + std::to_string(response.code))});
                }
                return;
            }
            const QVariant devices = response.results.value(QStringLiteral("devices"));
            // A desktop that leaves out the device mask is taken at its word. With a mask, 3
            // (keyboard and pointer) passes since 3 & 1 is 1, while 2 (pointer alone) gives 0 and
            // is refused.
            if (devices.isValid() && (devices.toUInt() & keyboardDevice) == 0) {
                settings_->remove(restoreTokenSettingKey);
                finishRequest({AccessResult::Outcome::refused, "the desktop did not grant the keyboard"});
                return;
            }
            // The token is single-use: the one sent is spent, the new one is for the next launch.
            if (!newToken.isEmpty()) {
                settings_->setString(restoreTokenSettingKey, newToken.toStdString());
            } else if (state_->restoreTokenSent) {
                settings_->remove(restoreTokenSettingKey);
            }
            // Set before `finishRequest`, which leaves the phase alone when access is granted and
            // resets it otherwise.
            state_->phase = State::Phase::started;
            finishRequest({AccessResult::Outcome::granted,
                           std::string("keyboard control granted") +
                               (state_->restoreTokenSent ? ", consent restored" : "") +
                               (newToken.isEmpty() ? ", not kept by this desktop (the next launch asks again)"
                                                   : ", kept for the next launch")});
        });
}

void RemoteDesktopPortal::finishRequest(AccessResult result) {
    // Any other outcome closes a half-made session and frees the phase, so a later `requestAccess`
    // can try again from CreateSession.
    if (result.outcome != AccessResult::Outcome::granted) {
        if (!state_->session.isEmpty()) {
            client_->callAndForget(state_->session, latin1(sessionInterface), QStringLiteral("Close"), {});
            // Once cleared, a Closed signal for this session no longer matches and cannot
            // overwrite the result stored below.
            state_->session.clear();
        }
        state_->phase = State::Phase::idle;
    }
    DebugLog::write("remote desktop: " + result.detail);
    state_->last = result;
    // From the event loop, not from inside the D-Bus delivery: a callback may destroy this object.
    QTimer::singleShot(0, [alive = std::weak_ptr<State>(state_), waiting = std::exchange(state_->waiting, {}),
                           result = std::move(result)] {
        // The list was emptied when the timer was set, so a callback that calls `requestAccess`
        // again joins a new list, not this one. The check is repeated for each callback because
        // the one before may have destroyed the portal.
        for (const AccessCallback& done : waiting) {
            if (alive.expired()) {
                return;
            }
            done(result);
        }
    });
}

std::unique_ptr<KeyboardClient> RemoteDesktopPortal::makeKeyboardClient() {
    if (!hasSession()) {
        throw noSessionError();
    }
    return std::make_unique<RemoteDesktopKeyboardClient>(*this);
}

// Leaves the session check to `type`, which makes it at each send.
std::unique_ptr<KeyboardClient> RemoteDesktopPortal::makeUncheckedKeyboardClient() {
    return std::make_unique<RemoteDesktopKeyboardClient>(*this);
}

void RemoteDesktopPortal::pause() {
    if (options_.sleep) {
        options_.sleep(options_.keyPause);
    } else {
        // The event loop turns meanwhile, as during the calls: the clipboard's requests are
        // answered while the keys go out.
        QEventLoop wait;
        // A precise timer keeps the pause to the millisecond, where Qt's default timer may drift
        // by some percent and fire early.
        QTimer::singleShot(options_.keyPause, Qt::PreciseTimer, &wait, &QEventLoop::quit);
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

namespace {

/// The key symbol of a key this program sends: what the desktop is asked to type, whatever key of
/// the user's layout carries it (on Dvorak the V key is where QWERTY has the period).
std::optional<int> keysymOf(std::uint16_t code) {
    // The values are X11 key symbols. A key not listed gives nullopt, and `type` then sends it by
    // key code even on a desktop that takes symbols.
    switch (code) {
    case KeyChord::leftControl:
        return 0xffe3; // Control_L
    case KeyChord::leftShift:
        return 0xffe1; // Shift_L
    case KeyChord::v:
        return 0x0076; // v
    case KeyChord::enter:
        return 0xff0d; // Return
    case KeyChord::insert:
        return 0xff63; // Insert
    default:
        return std::nullopt;
    }
}

/// A portal backend that has no key-symbol call answers with one of these.
bool meansUnsupported(const PortalError& error) {
    // A timeout or a closed session is not in this list: it says nothing about symbols, and
    // repeating the key by code could type it twice.
    return error.dbusErrorName() == "org.freedesktop.DBus.Error.UnknownMethod" ||
           error.dbusErrorName() == "org.freedesktop.DBus.Error.NotSupported" ||
           error.dbusErrorName() == "org.freedesktop.portal.Error.NotSupported";
}

} // namespace

void RemoteDesktopPortal::type(const KeyChord& chord) {
    if (!hasSession()) {
        throw noSessionError();
    }
    // A copy, because the event loop turns during calls and pauses and a Closed signal may clear
    // the member. The whole chord, with its releases after a failure, stays addressed to one
    // session.
    const QString session = state_->session;
    // By key symbol where the desktop takes it (its own layout then finds the key), else by key code.
    const auto notify = [&](std::uint16_t code, bool pressed) {
        const std::optional<int> keysym = keysymOf(code);
        // When the symbol is refused as unsupported, control falls through to the key code call
        // below, so the same step is still sent. For Ctrl+V with Ctrl refused, Ctrl goes out by
        // code and V then skips the symbol attempt.
        if (keysym && !state_->keycodesOnly) {
            try {
                client_->call(latin1(PortalClient::objectPath), latin1(remoteDesktopInterface),
                              QStringLiteral("NotifyKeyboardKeysym"),
                              {QVariant::fromValue(QDBusObjectPath(session)), QVariantMap(), *keysym,
                               static_cast<std::uint32_t>(pressed ? 1 : 0)},
                              options_.callTimeout);
                return;
            } catch (const PortalError& error) {
                if (!meansUnsupported(error)) {
                    throw;
                }
                // Kept for the life of this portal object, later sessions included, so the refused
                // call is not repeated for each key.
                state_->keycodesOnly = true;
                DebugLog::write("remote desktop: the desktop takes no key symbols (" + error.dbusErrorName() +
                                "); keys go by key code, as on a QWERTY layout");
            }
        }
        client_->call(latin1(PortalClient::objectPath), latin1(remoteDesktopInterface),
                      QStringLiteral("NotifyKeyboardKeycode"),
                      {QVariant::fromValue(QDBusObjectPath(session)), QVariantMap(), static_cast<int>(code),
                       static_cast<std::uint32_t>(pressed ? 1 : 0)},
                      options_.callTimeout);
    };
    const std::vector<KeyChord::Step> steps = chord.steps();
    // Keys pressed and not yet released, in the order they went down. A key is added or erased
    // after `notify` returns, so one whose release failed is still listed and gets another release
    // below.
    std::vector<std::uint16_t> down;
    try {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Pauses fall between steps, not before the first or after the last: four steps at the
            // default 20 ms wait 60 ms in all.
            if (i > 0) {
                pause();
            }
            notify(steps[i].code, steps[i].pressed);
            if (steps[i].pressed) {
                down.push_back(steps[i].code);
            } else {
                std::erase(down, steps[i].code);
            }
        }
    } catch (const PortalError& error) {
        // Never leave a key of ours down behind a failure.
        for (auto it = down.rbegin(); it != down.rend(); ++it) {
            // The last key down is released first. If V's release fails in Ctrl+V, the list holds
            // Ctrl and V, and V goes up before Ctrl.
            const std::optional<int> keysym = keysymOf(*it);
            const bool bySymbol = keysym && !state_->keycodesOnly;
            // Sent without waiting, so a portal that has stopped answering adds no further
            // timeouts and no second exception replaces the one being handled.
            client_->callAndForget(latin1(PortalClient::objectPath), latin1(remoteDesktopInterface),
                                   bySymbol ? QStringLiteral("NotifyKeyboardKeysym")
                                            : QStringLiteral("NotifyKeyboardKeycode"),
                                   {QVariant::fromValue(QDBusObjectPath(session)), QVariantMap(),
                                    bySymbol ? *keysym : static_cast<int>(*it), std::uint32_t{0}});
        }
        DebugLog::write(std::string("remote desktop: a key event failed: ") + error.what());
        // Rethrows the original error, so the caller still sees its kind and D-Bus error name.
        throw;
    }
}

void RemoteDesktopPortal::sendPaste() {
    type(options_.pasteChord);
}

void RemoteDesktopPortal::sendEnter() {
    type(KeyChord::returnKey());
}

} // namespace sorvane
