// sorvane-test-mpris-player: a small MPRIS media player on the session bus for the media pause
// tests. It plays nothing; it answers the player questions and commands the way a browser or a
// music player does, or misbehaves on request.
//
//   sorvane-test-mpris-player --name INSTANCE [--desktop-entry NAME] [--identity TEXT] [--url URL]
//       [--status Playing|Paused|Stopped] [--pause-fails] [--never-answers] [--stays-playing]
//       [--report FILE] [--ready FILE]
//
// --name: the bus name becomes org.mpris.MediaPlayer2.INSTANCE. --url: published as xesam:url
// (none when absent). --pause-fails: Pause answers an error. --never-answers: no question or
// command is ever answered. --stays-playing: a Pause is taken but the player goes on playing (for
// benchmarks that pause again and again). --report: every command received is appended as a line
// ("Pause", "PlayPause", ...). --ready: written once the name is on the bus.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <cstdlib>

namespace {

const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString rootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Filled by main from the command line and then copied into Player, where status goes on as the
// live playback state while the other fields keep their starting values.
struct Options {
    QString name;
    QString desktopEntry;
    QString identity = QStringLiteral("Test Player");
    QString url;
    QString status = QStringLiteral("Playing");
    bool pauseFails = false;
    bool neverAnswers = false;
    bool staysPlaying = false;
    QString report;
    QString ready;
};

// Serves the whole object path by hand: Qt passes each incoming call to handleMessage, which
// answers property reads from properties() and turns player commands into setStatus() calls. The
// state lives in options_.status alone, so a read after a command sees the new value, and
// emitStatus() tells listeners about it. Replies are sent explicitly on the connection, since a
// virtual object returns nothing to Qt but whether it took the message.
class Player final : public QDBusVirtualObject {
public:
    explicit Player(Options options) : options_(std::move(options)) {}

    QString introspect(const QString& /*path*/) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning true keeps Qt from sending an error reply of its own, so the caller waits
        // until its timeout runs out. This check comes before everything else, so such a call
        // leaves no line in the report either.
        if (options_.neverAnswers) {
            return true; // taken, never answered
        }
        const QString interface = message.interface();
        const QString member = message.member();
        // GetAll takes the interface name as its one argument. value(0) gives an invalid variant
        // when it is absent, which becomes an empty name and so selects the player's map.
        if (interface == propertiesInterface && member == QStringLiteral("GetAll")) {
            const QString which = message.arguments().value(0).toString();
            connection.send(message.createReply(QVariant::fromValue(properties(which))));
            return true;
        }
        if (interface == propertiesInterface && member == QStringLiteral("Get")) {
            const QVariantMap all = properties(message.arguments().value(0).toString());
            const QString name = message.arguments().value(1).toString();
            // Optional entries are left out of the map when unset, so asking for DesktopEntry
            // without --desktop-entry ends here with an error instead of an empty string.
            if (!all.contains(name)) {
                connection.send(message.createErrorReply(QDBusError::UnknownProperty, name));
                return true;
            }
            // Properties.Get is declared to return a variant. Without the QDBusVariant wrapper
            // PlaybackStatus would go out as a plain string, with signature s instead of v.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(all.value(name)))));
            return true;
        }
        // D-Bus lets a method call leave out its interface, so an empty one is taken as a player
        // command. The command is recorded before it is carried out, so the report also shows the
        // ones that fail or change nothing.
        if (interface == playerInterface || interface.isEmpty()) {
            record(member);
            // A failed Pause returns before setStatus, so the status stays as it was and no signal
            // is sent. It also wins over --stays-playing when both are given.
            if (member == QStringLiteral("Pause") && options_.pauseFails) {
                connection.send(
                    message.createErrorReply(QStringLiteral("org.mpris.MediaPlayer2.Error.Failed"),
                                             QStringLiteral("the page refused the pause")));
                return true;
            }
            if (member == QStringLiteral("Pause")) {
                // With --stays-playing the current status is passed back in, which setStatus sees
                // as no change: the caller gets a normal reply, but PlaybackStatus stays Playing
                // and no signal follows.
                setStatus(options_.staysPlaying ? options_.status : QStringLiteral("Paused"), connection);
            } else if (member == QStringLiteral("Play")) {
                setStatus(QStringLiteral("Playing"), connection);
            } else if (member == QStringLiteral("PlayPause")) {
                // Playing becomes Paused; from Paused or Stopped it becomes Playing.
                setStatus(options_.status == QStringLiteral("Playing") ? QStringLiteral("Paused")
                                                                       : QStringLiteral("Playing"),
                          connection);
            } else if (member == QStringLiteral("Stop")) {
                setStatus(QStringLiteral("Stopped"), connection);
            }
            // Commands with no branch above, such as Next, also get this empty success reply. For
            // the others the PropertiesChanged signal has already been sent by the time the reply
            // goes out.
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    // Sends the starting status as a change, for listeners that follow signals and would otherwise
    // not learn of a player that was playing from the start. Call it after the object and name are
    // registered; it does nothing for Paused or Stopped.
    void announce(const QDBusConnection& connection) {
        if (options_.status == QStringLiteral("Playing")) {
            emitStatus(connection);
        }
    }

private:
    // Builds the map anew for each read, so it reflects the current status. Names other than the
    // root interface, unknown ones included, get the player's properties.
    QVariantMap properties(const QString& interface) const {
        if (interface == rootInterface) {
            QVariantMap root{{QStringLiteral("Identity"), options_.identity},
                             {QStringLiteral("CanQuit"), false},
                             {QStringLiteral("CanRaise"), false},
                             {QStringLiteral("HasTrackList"), false},
                             {QStringLiteral("SupportedUriSchemes"), QStringList()},
                             {QStringLiteral("SupportedMimeTypes"), QStringList()}};
            if (!options_.desktopEntry.isEmpty()) {
                root.insert(QStringLiteral("DesktopEntry"), options_.desktopEntry);
            }
            return root;
        }
        // MPRIS defines mpris:trackid as an object path, so it is wrapped in that type rather than
        // sent as a string.
        QVariantMap metadata{{QStringLiteral("mpris:trackid"),
                              QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/sorvane/track/1")))},
                             {QStringLiteral("xesam:title"), QStringLiteral("A test track")}};
        if (!options_.url.isEmpty()) {
            metadata.insert(QStringLiteral("xesam:url"), options_.url);
        }
        return {{QStringLiteral("PlaybackStatus"), options_.status},
                {QStringLiteral("Metadata"), metadata},
                {QStringLiteral("CanPlay"), true},
                {QStringLiteral("CanPause"), true},
                {QStringLiteral("CanControl"), true}};
    }

    // The one place where the status changes. A repeated value returns early, so a second Pause in
    // a row gets its reply but sends no second signal.
    void setStatus(const QString& status, const QDBusConnection& connection) {
        if (status == options_.status) {
            return;
        }
        options_.status = status;
        emitStatus(connection);
    }

    void emitStatus(const QDBusConnection& connection) const {
        QDBusMessage signal =
            QDBusMessage::createSignal(objectPath, propertiesInterface, QStringLiteral("PropertiesChanged"));
        // PropertiesChanged carries the interface, the changed values and the names of invalidated
        // properties, in that order. The new value is included, so listeners need not read it
        // back, and the last list is empty.
        signal << playerInterface << QVariantMap{{QStringLiteral("PlaybackStatus"), options_.status}}
               << QStringList();
        connection.send(signal);
    }

    // Opens and closes the file for each line, so a test can read a command from the report while
    // the player is still running.
    void record(const QString& member) const {
        if (options_.report.isEmpty()) {
            return;
        }
        QFile file(options_.report);
        if (file.open(QIODevice::Append | QIODevice::WriteOnly)) {
            file.write((member + QLatin1Char('\n')).toUtf8());
        }
    }

    Options options_;
};

[[noreturn]] void usage() {
    std::fputs(
        "usage: sorvane-test-mpris-player --name INSTANCE [--desktop-entry NAME] [--identity TEXT] [--url "
        "URL]\n"
        "       [--status Playing|Paused|Stopped] [--pause-fails] [--never-answers] [--stays-playing]\n"
        "       [--report FILE] [--ready FILE]\n",
        stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    Options options;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        // Returns the word after the option and moves index onto it, so the loop's own step then
        // passes it. For "--name x" at index 1, index becomes 2 here and 3 on the next round. An
        // option at the end of the line has no value and ends the program through usage().
        auto value = [&]() -> QString {
            if (index + 1 >= arguments.size()) {
                usage();
            }
            return arguments[++index];
        };
        if (argument == QStringLiteral("--name")) {
            options.name = value();
        } else if (argument == QStringLiteral("--desktop-entry")) {
            options.desktopEntry = value();
        } else if (argument == QStringLiteral("--identity")) {
            options.identity = value();
        } else if (argument == QStringLiteral("--url")) {
            options.url = value();
        } else if (argument == QStringLiteral("--status")) {
            options.status = value();
        } else if (argument == QStringLiteral("--report")) {
            options.report = value();
        } else if (argument == QStringLiteral("--ready")) {
            options.ready = value();
        } else if (argument == QStringLiteral("--pause-fails")) {
            options.pauseFails = true;
        } else if (argument == QStringLiteral("--never-answers")) {
            options.neverAnswers = true;
        } else if (argument == QStringLiteral("--stays-playing")) {
            options.staysPlaying = true;
        } else {
            usage();
        }
    }
    if (options.name.isEmpty()) {
        usage();
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fputs("sorvane-test-mpris-player: no session bus\n", stderr);
        return 1;
    }
    const QString ready = options.ready;
    Player player(options);
    // The object is registered before the name, so whoever sees the name appear can call the
    // player at once.
    if (!bus.registerVirtualObject(objectPath, &player) ||
        !bus.registerService(QStringLiteral("org.mpris.MediaPlayer2.") + options.name)) {
        std::fprintf(stderr, "sorvane-test-mpris-player: cannot register: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    player.announce(bus);
    if (!ready.isEmpty()) {
        QFile file(ready);
        if (file.open(QIODevice::WriteOnly)) {
            // Holds the connection's unique name, such as ":1.42", so a test can match it against
            // the sender of a message. It comes after announce(), so a test that waits for this
            // file starts once the first signal has been sent.
            file.write(bus.baseService().toUtf8() + '\n');
        }
    }
    return QCoreApplication::exec();
}
