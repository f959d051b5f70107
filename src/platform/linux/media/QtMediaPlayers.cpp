/*
 * Lists the MPRIS players on the session bus with their state and sends them Pause, while a
 * watcher keeps a running number for the latest start it saw of a player. players() asks the bus
 * for its names, sends out the property questions, then gathers the replies in a second loop; the
 * sender name of a reply links a player to the watcher's number. Signals arrive on the watcher's
 * thread while players() may run on another, so a mutex guards the notes.
 */
#include "platform/linux/media/QtMediaPlayers.h"

#include "app/DebugLog.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>

namespace sorvane {

namespace {

// The trailing dot makes the match require a player's own part after the common name.
const QString playerPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString rootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

int timeoutOf(std::chrono::milliseconds limit) {
    return static_cast<int>(limit.count());
}

/// A{sv} as Qt hands it over: a map, or still marshalled.
QVariantMap asMap(const QVariant& value) {
    // Qt leaves a nested map in its marshalled form, which toMap() would turn into an empty map. A
    // missing property arrives here as an invalid value and also ends as an empty map, so callers
    // need no check of their own.
    if (value.canConvert<QDBusArgument>()) {
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    }
    return value.toMap();
}

// Returns as soon as the question is sent; the time limit runs from here, not from the moment
// somebody waits for the reply.
QDBusPendingCall getAll(const QDBusConnection& bus, const QString& service, const QString& interface,
                        std::chrono::milliseconds limit) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(service, objectPath, propertiesInterface, QStringLiteral("GetAll"));
    message << interface;
    return bus.asyncCall(message, timeoutOf(limit));
}

std::string describe(const QDBusError& error) {
    return (error.name() + QStringLiteral(": ") + error.message()).toStdString();
}

// Separates silence from an error that came back quickly. Silence marks the player unresponsive,
// so that a caller can skip it next time instead of paying the time limit again.
bool isTimeout(const QDBusError& error) {
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
           error.type() == QDBusError::TimedOut;
}

/// ":1.42" → 42 (the bus hands out unique names in the order connections join).
std::uint64_t connectionOrderOf(const QString& uniqueName) {
    // For ":1.42" the last dot is at index 2, and the text from index 3 gives 42. Without a dot
    // the index is -1 and the whole text is tried; text that is not a number gives 0.
    const qsizetype dot = uniqueName.lastIndexOf(QLatin1Char('.'));
    bool ok = false;
    const qulonglong serial = uniqueName.mid(dot + 1).toULongLong(&ok);
    return ok ? serial : 0;
}

} // namespace

MprisPlaybackWatcher::MprisPlaybackWatcher() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The empty service name subscribes to this signal from any sender, so players that appear
    // later are covered too.
    bus.connect(QString(), objectPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                SLOT(propertiesChanged(QDBusMessage)));
    bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                SLOT(nameOwnerChanged(QString, QString, QString)));
}

std::uint64_t MprisPlaybackWatcher::startedOrder(const QString& uniqueName) const {
    const std::lock_guard lock(mutex_);
    const auto found = started_.find(uniqueName);
    return found == started_.end() ? 0 : found->second;
}

void MprisPlaybackWatcher::propertiesChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // The signal carries the interface name first and the changed properties second. Changes of
    // other interfaces on the same object say nothing about playback.
    if (arguments.size() < 2 || arguments[0].toString() != playerInterface) {
        return;
    }
    const QVariantMap changed = asMap(arguments[1]);
    // A pause or stop leaves the old number in place. The number therefore tells when a player
    // last started, not whether it is playing now.
    const auto status = changed.find(QStringLiteral("PlaybackStatus"));
    if (status == changed.end() || status->toString() != QStringLiteral("Playing")) {
        return;
    }
    const std::lock_guard lock(mutex_);
    // The key is the sender's unique name. If A starts, then B, then A again, the numbers are A 1,
    // B 2, A 3, so A counts as the latest. Counting from 1 keeps 0 free for a player not seen
    // starting.
    started_[message.service()] = ++next_;
}

void MprisPlaybackWatcher::nameOwnerChanged(const QString& name, const QString& /*oldOwner*/,
                                            const QString& newOwner) {
    // A connection that left takes its note with it, so the notes do not pile up over weeks.
    if (name.startsWith(QLatin1Char(':')) && newOwner.isEmpty()) {
        const std::lock_guard lock(mutex_);
        started_.erase(name);
    }
}

QtMediaPlayers::QtMediaPlayers(std::chrono::milliseconds limit)
    : limit_(limit), watcher_(std::make_unique<MprisPlaybackWatcher>()) {}

QtMediaPlayers::~QtMediaPlayers() = default;

std::vector<MediaPlayer> QtMediaPlayers::players(const std::set<std::string>& skip) {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // An empty list stands for a failed bus as well as for no players; the log tells the two
    // apart.
    if (!bus.isConnected()) {
        DebugLog::write("media players: no session bus: " + bus.lastError().message().toStdString());
        return {};
    }
    const QDBusMessage listNames = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    const QDBusMessage names = bus.call(listNames, QDBus::Block, timeoutOf(limit_));
    if (names.type() != QDBusMessage::ReplyMessage || names.arguments().isEmpty()) {
        DebugLog::write("media players: the bus did not list its names: " +
                        names.errorMessage().toStdString());
        return {};
    }

    struct Pending {
        MediaPlayer player;
        QDBusPendingCall root;
        QDBusPendingCall state;
    };
    std::vector<Pending> pending;
    std::vector<MediaPlayer> result;
    for (const QString& name : names.arguments().constFirst().toStringList()) {
        if (!name.startsWith(playerPrefix)) {
            continue;
        }
        MediaPlayer player;
        player.busName = name.toStdString();
        // A skipped player stays in the list with its failure, so the caller still sees it, but no
        // question is sent. Such entries come before the players that were asked.
        if (skip.contains(player.busName)) {
            player.failure = "it did not answer before";
            player.unresponsive = true;
            result.push_back(std::move(player));
            continue;
        }
        // Both questions go out to every player at once: a slow player costs its limit once.
        pending.push_back({std::move(player), getAll(bus, name, rootInterface, limit_),
                           getAll(bus, name, playerInterface, limit_)});
    }
    for (Pending& each : pending) {
        MediaPlayer& player = each.player;
        // Waiting in turn does not add up the limits, because the questions are already under way.
        // With a limit of 350 ms, three silent players take about 350 ms together, not 1050.
        each.state.waitForFinished();
        const QDBusMessage state = each.state.reply();
        if (state.type() == QDBusMessage::ReplyMessage && !state.arguments().isEmpty()) {
            const QVariantMap properties = asMap(state.arguments().constFirst());
            if (const auto status = properties.find(QStringLiteral("PlaybackStatus"));
                status != properties.end()) {
                player.playbackStatus = status->toString().toStdString();
            }
            const QVariantMap metadata = asMap(properties.value(QStringLiteral("Metadata")));
            if (const auto url = metadata.find(QStringLiteral("xesam:url")); url != metadata.end()) {
                const QString text = url->toString();
                // An empty address is treated like a missing one, so url stays unset.
                if (!text.isEmpty()) {
                    player.url = text.toStdString();
                }
            }
            // The question went to the well-known name, but the reply carries the connection's
            // unique name, which is the key the watcher uses.
            player.startedOrder = watcher_->startedOrder(state.service());
            player.connectionOrder = connectionOrderOf(state.service());
        } else {
            const QDBusError error = each.state.error();
            player.failure = describe(error);
            player.unresponsive = isTimeout(error);
        }
        // A failed answer here leaves the desktop entry and identity unfilled and does not touch
        // failure or unresponsive, which depend on the state question.
        each.root.waitForFinished();
        const QDBusMessage root = each.root.reply();
        if (root.type() == QDBusMessage::ReplyMessage && !root.arguments().isEmpty()) {
            const QVariantMap properties = asMap(root.arguments().constFirst());
            player.desktopEntry = properties.value(QStringLiteral("DesktopEntry")).toString().toStdString();
            player.identity = properties.value(QStringLiteral("Identity")).toString().toStdString();
        }
        result.push_back(std::move(player));
    }
    return result;
}

std::string QtMediaPlayers::pause(const std::string& busName) {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return "no session bus";
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(busName), objectPath,
                                                             playerInterface, QStringLiteral("Pause"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutOf(limit_));
    // An empty string means that the player replied to the call. Its playback status is not read
    // back here.
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return {};
    }
    return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
}

} // namespace sorvane
