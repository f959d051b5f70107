/*
 * Sends failure notices to the desktop's notification server and turns a click on their action
 * into a resend. notifyFailure() makes an asynchronous call, and its reply brings the ID under
 * which the history entry is remembered. The two signal slots then use that ID: an invoked action
 * takes the entry out and hands it to the handler, a closed notification just drops it.
 */
#include "platform/linux/notifications/DBusFailureNotifications.h"

#include "app/DebugLog.h"
#include "app/FailureNotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace sorvane {

namespace {

const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");

} // namespace

DBusFailureNotifications::DBusFailureNotifications(std::function<void(std::function<void()>)> runAction)
    : runAction_(std::move(runAction)) {
    // The slots are found by their text signature at run time, so renaming one or changing its
    // parameter types breaks the connection without a compile error. The empty service name leaves
    // the sender unfiltered.
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(QString(), QString::fromLatin1(path), interfaceName, QStringLiteral("ActionInvoked"), this,
                SLOT(actionInvoked(uint, QString)));
    bus.connect(QString(), QString::fromLatin1(path), interfaceName, QStringLiteral("NotificationClosed"),
                this, SLOT(notificationClosed(uint, uint)));
}

void DBusFailureNotifications::setResendHandler(std::function<void(std::uint64_t)> handler) {
    resendHandler_ = std::move(handler);
}

void DBusFailureNotifications::notifyFailure(const std::string& body,
                                             std::optional<std::uint64_t> resendEntryId) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(service), QString::fromLatin1(path), interfaceName, QStringLiteral("Notify"));
    QStringList actions;
    // The list is flat, a key followed by its label. Left empty, the notification offers no
    // action.
    if (resendEntryId) {
        actions << QString::fromLatin1(resendActionKey) << QString::fromUtf8("再送信");
    }
    QVariantMap hints;
    // The hint must travel as a D-Bus byte, hence the cast to uchar; a plain int would be sent as
    // another type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("sorvane"));
    // Order and C++ types together form the method's signature, so uint(0) and int(-1) are spelled
    // out. 0 replaces no earlier notification, and -1 leaves the timeout to the server.
    call << QStringLiteral("Sorvane") << uint(0) << QStringLiteral("sorvane")
         << QString::fromUtf8(FailureNotice::summary) << QString::fromStdString(body) << actions << hints
         << int(-1);
    // Never waits: a missing or slow server must not hold up the main thread.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // The watcher is a child of this object and dies with it, so the captured pointer is valid
    // whenever this runs.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, resendEntryId](QDBusPendingCallWatcher* finished) {
                         const QDBusPendingReply<uint> reply = *finished;
                         finished->deleteLater();
                         if (reply.isError()) {
                             DebugLog::write("notification not shown error=" +
                                             reply.error().name().toStdString());
                             return;
                         }
                         if (resendEntryId) {
                             resendable_[reply.value()] = *resendEntryId;
                         }
                     });
}

void DBusFailureNotifications::actionInvoked(uint notificationID, const QString& actionKey) {
    const auto found = resendable_.find(notificationID);
    if (found == resendable_.end() || actionKey != QString::fromLatin1(resendActionKey)) {
        return; // another program's notification, or another action
    }
    // Copied first because erasing invalidates the iterator. Erasing before the resend means a
    // repeated signal for the same ID finds nothing.
    const std::uint64_t entryID = found->second;
    resendable_.erase(found);
    DebugLog::write("notification resend id=" + std::to_string(entryID));
    if (resendHandler_) {
        // The closure owns a copy of the handler, so replacing the handler later does not affect a
        // resend already handed over.
        runAction_([handler = resendHandler_, entryID] { handler(entryID); });
    }
}

void DBusFailureNotifications::notificationClosed(uint notificationID, uint /*reason*/) {
    resendable_.erase(notificationID);
}

} // namespace sorvane
