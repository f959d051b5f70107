/*
 * Registers shortcuts with the desktop's GlobalShortcuts portal and turns its signals into pressed
 * and released callbacks. bind creates a session, subscribes to the key signals and the session's
 * Closed signal, and then asks for the shortcuts to be bound. The phase goes from idle through
 * binding to bound, and returns to idle on failure or when the desktop closes the session, after
 * which bind may be called again. Outcomes reach the caller through the event loop, and the shared
 * state doubles as the sign that the object still exists.
 */
#include "GlobalShortcutsPortal.h"

#include "PortalClient.h"
#include "app/DebugLog.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QTimer>
#include <algorithm>

namespace sorvane::portal_detail {

/// One element of BindShortcuts' a(sa{sv}).
struct ShortcutEntry {
    QString id;
    QVariantMap properties;
};

// The order written here is the wire format (sa{sv}); QtDBus also derives the type's signature
// from it, so the reading operator must mirror it.
QDBusArgument& operator<<(QDBusArgument& argument, const ShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace sorvane::portal_detail

// The macro specialises a Qt template, so it has to stand outside the namespaces.
Q_DECLARE_METATYPE(sorvane::portal_detail::ShortcutEntry)

namespace sorvane {

namespace {

constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";

QString latin1(const char* text) {
    return QString::fromLatin1(text);
}

} // namespace

// Held by a shared_ptr so that a queued result can watch it through a weak_ptr. `session` is set
// once the portal has created one and emptied when it is closed or given up.
struct GlobalShortcutsPortal::State {
    enum class Phase { idle, binding, bound };
    Phase phase = Phase::idle;
    QString session;
    std::set<std::string> down; ///< ids whose Activated came without a Deactivated yet
    // Stays true across sessions: the key subscription is made once per object, and its handler
    // compares each signal with the session current at that time.
    bool keysSubscribed = false;
};

const std::vector<GlobalShortcutsPortal::Shortcut>& GlobalShortcutsPortal::standardShortcuts() {
    static const std::vector<Shortcut> shortcuts = {
        {"toggle", "Sorvane: start or stop dictation", "CTRL+SHIFT+space", "carbon-hotkey"},
        {"conversation", "Sorvane: conversation mode on or off", "CTRL+ALT+c", "fn-long-press"},
    };
    return shortcuts;
}

// `client_` is built from `options_`, and members are initialised in the order of their
// declaration, so `options_` must be declared before it.
GlobalShortcutsPortal::GlobalShortcutsPortal(KeyCallback pressed, KeyCallback released, Options options)
    : pressed_(std::move(pressed)), released_(std::move(released)), options_(std::move(options)),
      client_(std::make_unique<PortalClient>(options_.connection.value_or(QDBusConnection::sessionBus()))),
      state_(std::make_shared<State>()) {
    // Both the entry and its list need registering before BindShortcuts can marshal them as
    // a(sa{sv}).
    qDBusRegisterMetaType<portal_detail::ShortcutEntry>();
    qDBusRegisterMetaType<QList<portal_detail::ShortcutEntry>>();
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
    // Closing the session gives the keys back to the desktop. Results still waiting in the event
    // loop are dropped, since `state_` goes away with this object.
    if (!state_->session.isEmpty()) {
        client_->callAndForget(state_->session, latin1(sessionInterface), QStringLiteral("Close"), {});
    }
}

bool GlobalShortcutsPortal::isBound() const {
    return state_->phase == State::Phase::bound;
}

// Only an idle object starts a bind. A call during binding is answered with false and does not
// wait for the running one; a call when already bound is answered with true. `done` is called
// unchecked, so it must not be empty.
void GlobalShortcutsPortal::bind(std::function<void(const BindResult&)> done) {
    if (state_->phase != State::Phase::idle) {
        const bool bound = state_->phase == State::Phase::bound;
        report(std::move(done),
               {bound, bound ? "the global shortcuts are bound" : "the global shortcuts are being bound"});
        return;
    }
    state_->phase = State::Phase::binding;
    // Serves the CreateSession step alone; once a session exists, failures go through failBind.
    // Going back to idle is what lets a later bind try again.
    const auto fail = [this, done](const std::string& detail) {
        state_->phase = State::Phase::idle;
        if (!state_->session.isEmpty()) {
            client_->callAndForget(state_->session, latin1(sessionInterface), QStringLiteral("Close"), {});
            state_->session.clear();
        }
        DebugLog::write("global shortcuts: " + detail);
        report(done, {false, detail});
    };
    client_->request(
        latin1(shortcutsInterface), QStringLiteral("CreateSession"), {},
        {{QStringLiteral("session_handle_token"), PortalClient::newToken("sorvane_shortcuts")}},
        [this, done, fail](const PortalResponse& response) {
            // A call error means that the request itself failed, for instance because no portal
            // offers the interface. A portal that answers but refuses is caught below by its
            // response code.
            if (response.callError) {
                fail("no global shortcuts portal: " + *response.callError);
                return;
            }
            const QString session =
                PortalClient::objectPathOf(response.results.value(QStringLiteral("session_handle")));
            if (!response.succeeded() || session.isEmpty()) {
                fail("the global shortcuts portal made no session (response " +
                     std::to_string(response.code) + ")");
                return;
            }
            state_->session = session;
            // Subscribing comes before BindShortcuts, so a key pressed right after the binding is
            // not missed.
            if (!state_->keysSubscribed) {
                state_->keysSubscribed = true;
                for (const bool press : {true, false}) {
                    client_->subscribe(
                        latin1(PortalClient::objectPath), latin1(shortcutsInterface),
                        press ? QStringLiteral("Activated") : QStringLiteral("Deactivated"),
                        [this, press](const QDBusMessage& signal) {
                            // Only our session's keys; other sessions of the portal are not ours.
                            if (!state_->session.isEmpty() &&
                                PortalClient::objectPathOf(signal.arguments().value(0)) == state_->session) {
                                keySignal(signal.arguments().value(1).toString().toStdString(), press);
                            }
                        });
                }
            }
            client_->subscribe(session, latin1(sessionInterface), QStringLiteral("Closed"),
                               [this, session](const QDBusMessage&) {
                                   // The handler remembers the session it was made for, so a late
                                   // Closed from an earlier session cannot reset a newer one.
                                   if (state_->session != session) {
                                       return;
                                   }
                                   DebugLog::write("global shortcuts: the desktop closed the session");
                                   state_->session.clear();
                                   state_->phase = State::Phase::idle;
                                   // With no key counted as held, the first press in the next
                                   // session is reported again.
                                   state_->down.clear();
                               });
            bindShortcuts(done);
        });
}

namespace {

/// The ids in a BindShortcuts answer's "shortcuts" (a(sa{sv})); nullopt when the answer has none.
std::optional<std::vector<std::string>> boundShortcutIDs(const QVariant& value) {
    // A missing list is kept apart from an empty one: bindShortcuts takes the first as success and
    // the second as a failure.
    if (!value.isValid() || !value.canConvert<QDBusArgument>()) {
        return std::nullopt;
    }
    const QDBusArgument list = value.value<QDBusArgument>();
    std::vector<std::string> ids;
    // The begin and end calls must follow the signature a(sa{sv}) exactly. The properties are read
    // only to move past them to the next entry.
    list.beginArray();
    while (!list.atEnd()) {
        QString id;
        QVariantMap properties;
        list.beginStructure();
        list >> id >> properties;
        list.endStructure();
        ids.push_back(id.toStdString());
    }
    list.endArray();
    return ids;
}

} // namespace

// Needs `state_->session` to be set, because the request names the session to bind in. `names`
// gathers all the ids for the messages, for example "toggle,conversation".
void GlobalShortcutsPortal::bindShortcuts(std::function<void(const BindResult&)> done) {
    QList<portal_detail::ShortcutEntry> entries;
    std::string names;
    for (const Shortcut& shortcut : options_.shortcuts) {
        QVariantMap properties{{QStringLiteral("description"), QString::fromStdString(shortcut.description)}};
        // The trigger is only a preference, so a shortcut without one is sent with its description
        // alone.
        if (!shortcut.preferredTrigger.empty()) {
            properties.insert(QStringLiteral("preferred_trigger"),
                              QString::fromStdString(shortcut.preferredTrigger));
        }
        entries.append({QString::fromStdString(shortcut.id), properties});
        names += (names.empty() ? "" : ",") + shortcut.id;
    }
    client_->request(
        latin1(shortcutsInterface), QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(state_->session)), QVariant::fromValue(entries), QString()}, {},
        [this, done, names](const PortalResponse& response) {
            if (!response.succeeded()) {
                failBind(done, "the desktop did not bind the shortcuts: " +
                                   response.callError.value_or("response " + std::to_string(response.code)));
                return;
            }
            // The answer lists the shortcuts the desktop actually bound; a desktop may answer
            // success and bind nothing (KDE Plasma 5.27), which is no key at all.
            const std::optional<std::vector<std::string>> boundIDs =
                boundShortcutIDs(response.results.value(QStringLiteral("shortcuts")));
            std::string detail;
            if (!boundIDs) {
                detail = "bound " + names + " (the desktop did not list them)";
            } else {
                std::string bound;
                std::string missing;
                // Sorts the wanted ids by whether the desktop listed them. If only "toggle" of
                // "toggle" and "conversation" comes back, the detail reads "bound toggle; not
                // bound conversation" and the bind still succeeds; one bound key is enough.
                for (const Shortcut& shortcut : options_.shortcuts) {
                    const bool listed =
                        std::find(boundIDs->begin(), boundIDs->end(), shortcut.id) != boundIDs->end();
                    std::string& into = listed ? bound : missing;
                    into += (into.empty() ? "" : ",") + shortcut.id;
                }
                if (bound.empty()) {
                    failBind(done, "the desktop answered but bound none of " + names);
                    return;
                }
                detail = "bound " + bound + (missing.empty() ? "" : "; not bound " + missing);
            }
            // Set before the result is queued, so isBound() is already true when `done` runs,
            // unless the session closes in between.
            state_->phase = State::Phase::bound;
            DebugLog::write("global shortcuts: " + detail);
            report(done, {true, detail});
        });
}

void GlobalShortcutsPortal::failBind(std::function<void(const BindResult&)> done, const std::string& detail) {
    // A session that binds no key is of no use: it is closed, and a later bind starts anew.
    state_->phase = State::Phase::idle;
    // Close is addressed to the session's own object path, so the path may be cleared only after
    // this call.
    client_->callAndForget(state_->session, latin1(sessionInterface), QStringLiteral("Close"), {});
    state_->session.clear();
    DebugLog::write("global shortcuts: " + detail);
    report(std::move(done), {false, detail});
}

void GlobalShortcutsPortal::report(std::function<void(const BindResult&)> done, BindResult result) {
    // From the event loop, not from inside the D-Bus delivery: the callback may destroy this object.
    QTimer::singleShot(
        0, [alive = std::weak_ptr<State>(state_), done = std::move(done), result = std::move(result)] {
            // An expired pointer means that the object was destroyed before the timer fired, and
            // `done` is then not called. The weak pointer itself does not keep the state alive.
            if (!alive.expired()) {
                done(result);
            }
        });
}

void GlobalShortcutsPortal::keySignal(const std::string& id, bool pressed) {
    const auto it = std::find_if(options_.shortcuts.begin(), options_.shortcuts.end(),
                                 [&](const Shortcut& shortcut) { return shortcut.id == id; });
    // An id that is not among the configured shortcuts has no source to report, so its signal is
    // ignored.
    if (it == options_.shortcuts.end()) {
        return;
    }
    const std::string source = it->source;
    if (pressed) {
        // insert reports false for an id already held, so repeated Activated signals do not press
        // again. Activated, Activated, Deactivated, Deactivated gives one press and one release.
        if (!state_->down.insert(id).second) {
            return; // held: one press
        }
        if (pressed_) {
            pressed_(source);
        }
    } else {
        // Nothing erased means no press was recorded, so a stray Deactivated causes no release.
        if (state_->down.erase(id) == 0) {
            return;
        }
        if (released_) {
            released_(source);
        }
    }
}

} // namespace sorvane
