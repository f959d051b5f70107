// sorvane-test-portal: a small stand-in for the desktop portal on the session bus. It owns
// org.freedesktop.portal.Desktop and answers the RemoteDesktop and GlobalShortcuts calls the
// way the real portal does (a Request object path at once, its Response signal afterwards,
// sent to the caller alone), without asking anybody.
//
//   sorvane-test-portal --report FILE --ready FILE [--start-response N] [--restore-token TOKEN]
//       [--devices N] [--notify-fails] [--notify-fails-on KEYCODE] [--start-delay MS]
//       [--bind-none] [--no-keysym]
//
// --start-response: the response code of RemoteDesktop.Start (0 granted, 1 refused, 2 failed).
// --start-delay: Start answers that much later, as a consent dialog the user takes time over.
// BindShortcuts answers with every shortcut bound; --bind-none: with none (success all the same).
// --restore-token: returned by Start. --devices: the devices bitmask returned by Start (default
// 1, the keyboard). --notify-fails: NotifyKeyboardKeycode and NotifyKeyboardKeysym answer an error;
// --notify-fails-on: only for a press of that key code or key symbol (after recording it).
// --no-keysym: NotifyKeyboardKeysym answers UnknownMethod, as a backend without it. --report: one line per
// call received ("RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=none", ...).
// --ready: written once the name is owned.
//
// For the tests, /org/sorvane/TestPortal (interface org.sorvane.TestPortal) takes
// Activate(s id) and Deactivate(s id), which send GlobalShortcuts.Activated/Deactivated to
// the session's owner, and CloseSessions(), which closes every session as the desktop would.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>
#include <map>

/// One shortcut of BindShortcuts' answer, a(sa{sv}).
struct BoundShortcut {
    QString id;
    QVariantMap properties;
};
// The macro has to stand at global scope, outside the unnamed namespace below. It lets QVariant
// hold the type, which the list in BindShortcuts' response relies on.
Q_DECLARE_METATYPE(BoundShortcut)

QDBusArgument& operator<<(QDBusArgument& argument, const BoundShortcut& shortcut) {
    // The structure markers make id and map one (sa{sv}) element. Without them the two would be
    // written as separate values and the signature would no longer match.
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// Reads the fields in the order they are written above; change both together.
// qDBusRegisterMetaType needs this operator as well, although BindShortcuts takes its input apart
// by hand.
const QDBusArgument& operator>>(const QDBusArgument& argument, BoundShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

namespace {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString globalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString testInterface = QStringLiteral("org.sorvane.TestPortal");

// Set once from the command line and not changed afterwards, so the portal behaves the same way
// for its whole run. What does change is kept in Portal::sessions_.
struct Options {
    QString report;
    QString ready;
    uint startResponse = 0;
    int startDelayMs = 0;
    bool bindNone = false;
    bool noKeysym = false;
    QString restoreToken;
    uint devices = 1;
    bool notifyFails = false;
    // -1 stands for no key: a press is compared with this value, so with the default no ordinary,
    // non-negative code fails.
    int notifyFailsOn = -1;
};

// Turns a unique bus name into one element of an object path, where colons and dots are not
// allowed: ":1.42" becomes "1_42". Clients work out the same element to know their Request path
// before they call, so the form has to match the portal's convention.
QString senderElement(const QString& uniqueName) {
    QString sender = uniqueName;
    if (sender.startsWith(QLatin1Char(':'))) {
        sender.remove(0, 1);
    }
    return sender.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// Answers calls on the portal object, on the session paths below it and on the test object, all
// through handleMessage. CreateSession enters a session in sessions_, and later calls have to pass
// checkSession before they do anything. Calls that a real portal would put to the user end in
// respond(), which replies with a Request path and sends the result later as a signal; the key
// notifications are answered directly.
class Portal final : public QDBusVirtualObject {
public:
    explicit Portal(Options options) : options_(std::move(options)) {}

    QString introspect(const QString& /*path*/) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString interface = message.interface();
        const QString member = message.member();
        const QVariantList args = message.arguments();
        // Comes before the path checks because the call is addressed to the session's own path,
        // not to portalPath. Erasing a path that is not in the map does nothing, and the call is
        // answered all the same. The client asked for the closing itself, so no Closed signal is
        // sent.
        if (interface == sessionInterface && member == QStringLiteral("Close")) {
            record(QStringLiteral("Session.Close"));
            sessions_.erase(message.path());
            connection.send(message.createReply());
            return true;
        }
        if (message.path() == QStringLiteral("/org/sorvane/TestPortal") && interface == testInterface) {
            return handleTest(message, connection);
        }
        // The object is registered for its sub-paths too, so calls on Request paths also arrive
        // here. They are left to Qt, as are unknown interfaces on the test object.
        if (message.path() != portalPath) {
            return false;
        }
        if (interface == QStringLiteral("org.freedesktop.DBus.Properties") &&
            member == QStringLiteral("Get")) {
            // The interfaces' versions, which clients read to learn what the portal offers.
            const QString asked = args.value(0).toString();
            if (args.value(1).toString() == QStringLiteral("version") &&
                (asked == remoteDesktop || asked == globalShortcuts)) {
                // The version is sent as an unsigned integer inside a variant, hence the u
                // suffixes and the QDBusVariant: 2 for RemoteDesktop, 1 for GlobalShortcuts.
                connection.send(message.createReply(QVariant::fromValue(
                    QDBusVariant(QVariant::fromValue(asked == remoteDesktop ? 2u : 1u)))));
            } else {
                connection.send(
                    message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                             QStringLiteral("no such property")));
            }
            return true;
        }
        if (member == QStringLiteral("CreateSession") &&
            (interface == remoteDesktop || interface == globalShortcuts)) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(0));
            // A caller ":1.42" with the token "abc" gets
            // /org/freedesktop/portal/desktop/session/1_42/abc. The same caller using the same
            // token again lands on the same entry, so the map does not grow.
            const QString session = portalPath + QStringLiteral("/session/") +
                                    senderElement(message.service()) + QLatin1Char('/') +
                                    options.value(QStringLiteral("session_handle_token")).toString();
            sessions_[session] = message.service();
            // Keeps only the last part of the interface name, giving "RemoteDesktop.CreateSession"
            // or "GlobalShortcuts.CreateSession" in the report.
            record(interface.section(QLatin1Char('.'), -1) + QStringLiteral(".CreateSession"));
            // Portals send this result as a string, though the documentation says object path.
            respond(message, connection, options, 0, {{QStringLiteral("session_handle"), session}});
            return true;
        }
        if (interface == remoteDesktop && member == QStringLiteral("SelectDevices")) {
            // checkSession has already sent the error reply when it returns false, so the message
            // counts as handled and nothing more may be sent for it. The same holds for the other
            // callers below.
            if (!checkSession(message, connection)) {
                return true;
            }
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(1));
            record(
                QStringLiteral("RemoteDesktop.SelectDevices types=%1 persist_mode=%2 restore_token=%3")
                    .arg(options.value(QStringLiteral("types")).toUInt())
                    .arg(options.value(QStringLiteral("persist_mode")).toUInt())
                    .arg(options.value(QStringLiteral("restore_token"), QStringLiteral("none")).toString()));
            respond(message, connection, options, 0, {});
            return true;
        }
        if (interface == remoteDesktop && member == QStringLiteral("Start")) {
            if (!checkSession(message, connection)) {
                return true;
            }
            // The options are the third argument here, after the session and the parent window;
            // SelectDevices has no window and takes them second.
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(2));
            record(QStringLiteral("RemoteDesktop.Start"));
            QVariantMap results;
            // Devices and token are given only with a grant. With --start-response 1 the client
            // gets code 1 and an empty map.
            if (options_.startResponse == 0) {
                results.insert(QStringLiteral("devices"), options_.devices);
                if (!options_.restoreToken.isEmpty()) {
                    results.insert(QStringLiteral("restore_token"), options_.restoreToken);
                }
            }
            // The delay holds back only the Response signal. The Request path is returned at once,
            // so the call itself does not time out while the pretended dialog is open.
            respond(message, connection, options, options_.startResponse, results, options_.startDelayMs);
            return true;
        }
        // Placed before the session check and the recording, so a refused keysym leaves no line in
        // the report. NotifyKeyboardKeycode is not affected, which lets a client fall back to it.
        if (interface == remoteDesktop && member == QStringLiteral("NotifyKeyboardKeysym") &&
            options_.noKeysym) {
            // A backend without the call, as the frontend passes its error on.
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                         QStringLiteral("No such method NotifyKeyboardKeysym")));
            return true;
        }
        if (interface == remoteDesktop && (member == QStringLiteral("NotifyKeyboardKeycode") ||
                                           member == QStringLiteral("NotifyKeyboardKeysym"))) {
            if (!checkSession(message, connection)) {
                return true;
            }
            record(QStringLiteral("RemoteDesktop.%1 %2 %3")
                       .arg(member)
                       .arg(args.value(2).toInt())
                       .arg(args.value(3).toUInt()));
            // The fourth argument is the key state, 1 for a press and 0 for a release. With
            // --notify-fails-on 30, "30 1" fails while "30 0" succeeds, so a test can check that
            // keys already held down are still released after an error. --notify-fails rejects
            // both.
            if (options_.notifyFails ||
                (args.value(2).toInt() == options_.notifyFailsOn && args.value(3).toUInt() == 1)) {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                         QStringLiteral("the compositor dropped the event")));
                return true;
            }
            connection.send(message.createReply());
            return true;
        }
        if (interface == globalShortcuts && member == QStringLiteral("BindShortcuts")) {
            if (!checkSession(message, connection)) {
                return true;
            }
            QStringList described;
            QList<BoundShortcut> bound;
            // The array of structures arrives as an undecoded QDBusArgument, so it is read step by
            // step. Every begin needs its matching end, and the fields must be read in the order
            // sent: the id, then its properties.
            const QDBusArgument shortcuts = args.value(1).value<QDBusArgument>();
            shortcuts.beginArray();
            while (!shortcuts.atEnd()) {
                QString id;
                QVariantMap properties;
                shortcuts.beginStructure();
                shortcuts >> id >> properties;
                shortcuts.endStructure();
                // The answer names the same trigger for every shortcut, whatever the client
                // preferred. The preferred one appears only in the report.
                bound.append(
                    {id, {{QStringLiteral("trigger_description"), QStringLiteral("Ctrl+Shift+Space")}}});
                // One shortcut is reported as id:description:trigger, for example "talk:Push to
                // talk:CTRL+space", and several are joined with " | ". Missing properties leave
                // their part empty.
                described << id + QStringLiteral(":") +
                                 properties.value(QStringLiteral("description")).toString() +
                                 QStringLiteral(":") +
                                 properties.value(QStringLiteral("preferred_trigger")).toString();
            }
            shortcuts.endArray();
            // Written before the list may be cleared below, so with --bind-none the report still
            // shows what the client asked for.
            record(QStringLiteral("GlobalShortcuts.BindShortcuts ") + described.join(QStringLiteral(" | ")));
            if (options_.bindNone) {
                bound.clear(); // success, and nothing bound, as KDE Plasma 5.27 answers
            }
            respond(message, connection, qdbus_cast<QVariantMap>(args.value(3)), 0,
                    {{QStringLiteral("shortcuts"), QVariant::fromValue(bound)}});
            return true;
        }
        // Reached only for calls on the portal's own path that nothing above took. The text names
        // the interface and member, so a client's log shows which call is not supported here.
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                 interface + QLatin1Char('.') + member));
        return true;
    }

private:
    bool handleTest(const QDBusMessage& message, const QDBusConnection& connection) {
        const QString member = message.member();
        if (member == QStringLiteral("Activate") || member == QStringLiteral("Deactivate")) {
            const QString id = message.arguments().value(0).toString();
            // The signal goes to the owner of every open session, whichever interface created it.
            // The id is passed on as given, without a check that it was bound.
            for (const auto& [session, owner] : sessions_) {
                QDBusMessage signal = QDBusMessage::createTargetedSignal(owner, portalPath, globalShortcuts,
                                                                         member == QStringLiteral("Activate")
                                                                             ? QStringLiteral("Activated")
                                                                             : QStringLiteral("Deactivated"));
                // Activated and Deactivated carry the session path, the shortcut id, a timestamp
                // and an options map. The cast gives the timestamp the unsigned 64-bit type that
                // the signal declares.
                signal.setArguments(
                    {QVariant::fromValue(QDBusObjectPath(session)), id,
                     QVariant::fromValue(static_cast<qulonglong>(QDateTime::currentMSecsSinceEpoch())),
                     QVariantMap()});
                connection.send(signal);
            }
        } else if (member == QStringLiteral("CloseSessions")) {
            for (const auto& [session, owner] : sessions_) {
                connection.send(QDBusMessage::createTargetedSignal(owner, session, sessionInterface,
                                                                   QStringLiteral("Closed")));
            }
            // Cleared only after the loop has told the owners. From here on checkSession refuses
            // the old paths, so a client that goes on using a closed session gets AccessDenied.
            sessions_.clear();
        }
        // Sent after the signals, and also for members with no branch above.
        connection.send(message.createReply());
        return true;
    }

    /// Answers the call with its Request path, then sends the Response to the caller alone.
    void respond(const QDBusMessage& message, const QDBusConnection& connection, const QVariantMap& options,
                 uint code, const QVariantMap& results, int delayMs = 0) {
        // Built from the caller's name and its handle_token, so a client can subscribe to this
        // path before it calls and cannot miss the Response. ":1.42" with the token "t1" gives a
        // path ending in /request/1_42/t1.
        const QString request = portalPath + QStringLiteral("/request/") + senderElement(message.service()) +
                                QLatin1Char('/') + options.value(QStringLiteral("handle_token")).toString();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        const QString caller = message.service();
        // Even a delay of 0 runs only after control is back in the event loop, so the Response
        // follows the reply sent above. The lambda copies what it needs because message and
        // options may be gone by then. It is not tied to the session, so a delayed Response is
        // still sent if the session closes in the meantime.
        QTimer::singleShot(delayMs, [connection, caller, request, code, results] {
            QDBusMessage signal = QDBusMessage::createTargetedSignal(
                caller, request, QStringLiteral("org.freedesktop.portal.Request"),
                QStringLiteral("Response"));
            // The Response consists of the unsigned code and the result map, in that order.
            signal.setArguments({code, results});
            QDBusConnection(connection).send(signal);
        });
    }

    // Expects the session path as the first argument and accepts it only from the connection that
    // created it, so one client cannot use another's session. On refusal it records the call and
    // sends the error itself, so a caller must return without replying.
    bool checkSession(const QDBusMessage& message, const QDBusConnection& connection) {
        const QString session = message.arguments().value(0).value<QDBusObjectPath>().path();
        const auto it = sessions_.find(session);
        if (it == sessions_.end() || it->second != message.service()) {
            record(message.member() + QStringLiteral(" refused: not a session of the caller"));
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                         QStringLiteral("no such session")));
            return false;
        }
        return true;
    }

    // The file is closed again after each line, so a test can follow the report while the portal
    // runs. Without --report nothing is written.
    void record(const QString& line) {
        if (options_.report.isEmpty()) {
            return;
        }
        QFile file(options_.report);
        if (file.open(QIODevice::Append | QIODevice::Text)) {
            file.write((line + QLatin1Char('\n')).toUtf8());
        }
    }

    Options options_;
    // Filled by CreateSession of both interfaces, and emptied by Session.Close one at a time or by
    // CloseSessions all at once.
    std::map<QString, QString> sessions_; ///< session path → the unique name that made it
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Qt D-Bus can send these types inside a variant only once they are registered. The element
    // and its list each need it, and it happens before the event loop can deliver a BindShortcuts
    // call.
    qDBusRegisterMetaType<BoundShortcut>();
    qDBusRegisterMetaType<QList<BoundShortcut>>();
    Options options;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        // Returns the following word and moves i onto it, so the loop does not read it as an
        // option. At the end of the line it gives an empty string, which the numeric options turn
        // into 0.
        const auto next = [&] { return i + 1 < args.size() ? args.at(++i) : QString(); };
        if (arg == QStringLiteral("--report")) {
            options.report = next();
        } else if (arg == QStringLiteral("--ready")) {
            options.ready = next();
        } else if (arg == QStringLiteral("--start-response")) {
            options.startResponse = next().toUInt();
        } else if (arg == QStringLiteral("--restore-token")) {
            options.restoreToken = next();
        } else if (arg == QStringLiteral("--devices")) {
            options.devices = next().toUInt();
        } else if (arg == QStringLiteral("--notify-fails-on")) {
            options.notifyFailsOn = next().toInt();
        } else if (arg == QStringLiteral("--no-keysym")) {
            options.noKeysym = true;
        } else if (arg == QStringLiteral("--bind-none")) {
            options.bindNone = true;
        } else if (arg == QStringLiteral("--start-delay")) {
            options.startDelayMs = next().toInt();
        } else if (arg == QStringLiteral("--notify-fails")) {
            options.notifyFails = true;
        } else {
            std::fprintf(stderr, "sorvane-test-portal: unknown argument %s\n", qPrintable(arg));
            return 2;
        }
    }
    // Copied out first, because options is moved into the portal two lines below.
    const QString readyPath = options.ready;
    QDBusConnection bus = QDBusConnection::sessionBus();
    Portal portal(std::move(options));
    // SubPath brings calls on paths below the portal's own to the same object; without it
    // Session.Close would not reach handleMessage. The test object is a single path and does not
    // need it.
    if (!bus.registerVirtualObject(portalPath, &portal, QDBusConnection::SubPath) ||
        !bus.registerVirtualObject(QStringLiteral("/org/sorvane/TestPortal"), &portal)) {
        std::fprintf(stderr, "sorvane-test-portal: cannot register the portal object\n");
        return 1;
    }
    // The name is taken last, so a client that waits for it finds both objects in place. Failure,
    // for instance because a real portal already owns the name, ends the program before the ready
    // file is written.
    if (!bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "sorvane-test-portal: cannot own org.freedesktop.portal.Desktop: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    if (!readyPath.isEmpty()) {
        QFile ready(readyPath);
        if (ready.open(QIODevice::WriteOnly)) {
            ready.write("ready\n");
        }
    }
    return application.exec();
}
