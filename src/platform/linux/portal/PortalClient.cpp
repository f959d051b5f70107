/*
 * Carries traffic to the desktop portal in three ways: requests answered later by a Response
 * signal, calls that wait in a nested event loop, and messages sent without waiting. A request has
 * two asynchronous ends, the call's own reply and the Response signal; both share one Pending
 * record whose `finished` flag lets the first outcome win. Relays and request watchers are
 * children of `owner_`, so resetting it cuts off the lambdas that captured `this`.
 */
#include "PortalClient.h"

#include "PortalError.h"
#include "PortalSignalRelay.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QPointer>
#include <QRandomGenerator>
#include <atomic>

namespace sorvane {

namespace {

constexpr const char* requestInterface = "org.freedesktop.portal.Request";

/// The path a portal gives the Request object of a call from `uniqueName` with `token`.
QString predictedRequestPath(const QString& uniqueName, const QString& token) {
    // An object path element takes no colon or dot, so ":1.42" with token "sorvane_0_0000beef"
    // gives "/org/freedesktop/portal/desktop/request/1_42/sorvane_0_0000beef".
    QString sender = uniqueName;
    if (sender.startsWith(QLatin1Char(':'))) {
        sender.remove(0, 1);
    }
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QString::fromLatin1(PortalClient::objectPath) + QStringLiteral("/request/") + sender +
           QLatin1Char('/') + token;
}

} // namespace

PortalClient::PortalClient(QDBusConnection connection)
    : connection_(std::move(connection)), owner_(std::make_unique<QObject>()) {}

PortalClient::~PortalClient() {
    // The relays go with their parent, and with them their D-Bus subscriptions.
    owner_.reset();
}

QString PortalClient::newToken(const char* prefix) {
    static std::atomic<unsigned> counter{0};
    // The counter keeps tokens apart within the process; the random part, padded to eight hex
    // digits, makes a clash with an earlier run unlikely. A path element allows letters, digits
    // and underscores, so `prefix` must keep to those too.
    return QStringLiteral("%1_%2_%3")
        .arg(QString::fromLatin1(prefix))
        .arg(counter.fetch_add(1))
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

QString PortalClient::objectPathOf(const QVariant& value) {
    // toString on a variant holding a QDBusObjectPath would not give the path, so that type is
    // unpacked first. A missing value falls through and comes back as an empty string.
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    return value.toString();
}

void PortalClient::request(const QString& interface, const QString& method, const QVariantList& arguments,
                           QVariantMap options, ResponseHandler done) {
    const QString token = newToken("sorvane");
    options.insert(QStringLiteral("handle_token"), token);
    const QString predicted = predictedRequestPath(connection_.baseService(), token);

    struct Pending {
        bool finished = false;
        ResponseHandler done;
        // The relay belongs to `owner_` and can be deleted before this record; the pointer then
        // reads as null instead of dangling.
        QPointer<PortalSignalRelay> relay;
        QString path;
    };
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    pending->path = predicted;
    const auto finish = [pending](const PortalResponse& response) {
        // The Response can arrive before the call's reply, and two paths may be listened to; a
        // second outcome stops here, so `done` runs once.
        if (pending->finished) {
            return;
        }
        pending->finished = true;
        if (pending->relay) {
            pending->relay->deleteLater();
        }
        const ResponseHandler handler = std::move(pending->done);
        handler(response);
    };

    pending->relay = new PortalSignalRelay(
        [finish](const QDBusMessage& signal) {
            const QVariantList values = signal.arguments();
            PortalResponse response;
            response.code = values.value(0).toUInt();
            if (values.size() > 1) {
                // The map can arrive still packed as a QDBusArgument, which QVariant's own map
                // conversion does not unpack.
                response.results = qdbus_cast<QVariantMap>(values.at(1));
            }
            finish(response);
        },
        owner_.get());
    const auto listen = [this, pending](const QString& path) {
        connection_.connect(QString::fromLatin1(serviceName), path, QString::fromLatin1(requestInterface),
                            QStringLiteral("Response"), pending->relay.data(), SLOT(relay(QDBusMessage)));
    };
    listen(predicted);

    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName),
                                                          QString::fromLatin1(objectPath), interface, method);
    QVariantList values = arguments;
    values.append(options);
    message.setArguments(values);
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(message), owner_.get());
    // The watcher is also the context object, so deleting `owner_` disconnects this lambda before
    // `listen` could use a dead client.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [pending, finish, listen, method](QDBusPendingCallWatcher* call) {
                         call->deleteLater();
                         const QDBusPendingReply<QDBusObjectPath> reply = *call;
                         if (reply.isError()) {
                             PortalResponse response;
                             response.callError = (method + QStringLiteral(": ") + reply.error().name() +
                                                   QStringLiteral(": ") + reply.error().message())
                                                      .toStdString();
                             finish(response);
                             return;
                         }
                         // Portals older than the handle_token convention pick their own path.
                         const QString path = reply.value().path();
                         // A different path gets a second subscription on the same relay, and the
                         // first stays until the relay goes. Once the Response has come, nothing
                         // is added.
                         if (!pending->finished && pending->relay && path != pending->path) {
                             pending->path = path;
                             listen(path);
                         }
                     });
}

QDBusMessage PortalClient::call(const QString& path, const QString& interface, const QString& method,
                                const QVariantList& arguments, std::chrono::milliseconds timeout) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCallWatcher watcher(connection_.asyncCall(message, static_cast<int>(timeout.count())));
    if (!watcher.isFinished()) {
        QEventLoop wait;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &wait, &QEventLoop::quit);
        // Timers, signals and other replies are handled inside this loop, so a caller can find its
        // own state changed when `call` returns.
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // A call without a reply in time finishes with a timeout error.
    const QDBusMessage reply = watcher.reply();
    // The error name is passed on apart from the sentence so that a caller can branch on it.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw PortalError(PortalError::Kind::callFailed,
                          "the desktop portal did not take " + method.toStdString() + ": " +
                              reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString(),
                          reply.errorName().toStdString());
    }
    return reply;
}

void PortalClient::callAndForget(const QString& path, const QString& interface, const QString& method,
                                 const QVariantList& arguments) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), path, interface, method);
    message.setArguments(arguments);
    // A message nobody waits for, such as closing a session, must not start a portal that is not
    // running.
    message.setAutoStartService(false);
    connection_.send(message);
}

void PortalClient::subscribe(const QString& path, const QString& interface, const QString& member,
                             std::function<void(const QDBusMessage&)> handler) {
    auto* relay = new PortalSignalRelay(std::move(handler), owner_.get());
    connection_.connect(QString::fromLatin1(serviceName), path, interface, member, relay,
                        SLOT(relay(QDBusMessage)));
}

} // namespace sorvane
