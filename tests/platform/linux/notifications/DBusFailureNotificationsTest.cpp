// The failure notifications against a fake org.freedesktop.Notifications server on the session
// bus (a connection of its own in this process): what it is sent, and "再送信" clicked there.
#include "platform/linux/notifications/DBusFailureNotifications.h"

#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorvane {

/// Answers Notify as a notification server does and keeps what it was sent.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Strings are kept as they arrived in the call, so a test can check both the text and the
    // alternating key and label entries of the action list.
    struct Notification {
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
    };
    // In order of arrival. The position fixes the id handed out: index 0 was answered with 41,
    // index 1 with 42.
    std::vector<Notification> received;

public slots:
    // QtDBus derives the D-Bus signature from these parameter types, so the unused ones have to
    // stay: a call whose arguments don't match finds no such method.
    uint Notify(const QString& appName, uint /*replacesID*/, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& /*hints*/,
                int /*timeout*/) {
        received.push_back({appName, summary, body, actions});
        // The size is taken after the push, so the first call returns 1 + 40 = 41. The ids the
        // tests emit depend on this offset.
        return static_cast<uint>(received.size()) + 40;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
};

namespace {

QCoreApplication& application() {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does;
    // hence the statics.
    static int argc = 1;
    static char name[] = "sorvane-notifications-tests";
    static char* argv[] = {name, nullptr};
    // Created by the first caller and never deleted, so the tests can run in any order or alone
    // and share one instance.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Client and fake server share this process, so their messages are handled only while events are
// processed here. Gives up after 10 seconds; the final call to done() still counts a condition met
// in the last round.
bool processEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

class DBusFailureNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        // A fatal failure in SetUp skips the test body.
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the test session's bus";
        server_ =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications"));
        // The object is registered before the name is claimed, so nobody can reach the name while
        // nothing answers at the path.
        ASSERT_TRUE(server_.registerObject(QString::fromLatin1(DBusFailureNotifications::path), &fake,
                                           QDBusConnection::ExportAllSlots));
        // Fails if another process on the bus already owns the name, such as a desktop's real
        // notification server.
        ASSERT_TRUE(server_.registerService(QString::fromLatin1(DBusFailureNotifications::service)));
    }
    void TearDown() override {
        // Released explicitly because server_ still holds a reference to the connection after
        // disconnectFromBus; the test without a server needs the name to be free.
        server_.unregisterService(QString::fromLatin1(DBusFailureNotifications::service));
        server_.unregisterObject(QString::fromLatin1(DBusFailureNotifications::path));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }
    // The argument types form the signal's signature, which is why callers write uint(41) and not
    // a plain int.
    void emitFromServer(const char* name, const QList<QVariant>& arguments) {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(DBusFailureNotifications::path),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QString::fromLatin1(name));
        signal.setArguments(arguments);
        server_.send(signal);
    }

    FakeNotificationServer fake;
    // QDBusConnection has no default constructor; this placeholder is replaced in SetUp.
    QDBusConnection server_{QString()};
};

TEST_F(DBusFailureNotificationsTest, TheReasonGoesOutAndResendComesBackForItsEntry) {
    std::vector<std::uint64_t> resent;
    // The executor runs each action at once, in the thread that hands it over.
    DBusFailureNotifications notifications([](std::function<void()> action) { action(); });
    notifications.setResendHandler([&resent](std::uint64_t id) { resent.push_back(id); });

    notifications.notifyFailure("APIキーが無効です", std::uint64_t{7});
    notifications.notifyFailure("レート制限中です（30秒後に再試行できます）", std::nullopt);
    ASSERT_TRUE(processEventsUntil([&] { return fake.received.size() == 2; }));
    EXPECT_EQ(fake.received[0].appName.toStdString(), "Sorvane");
    EXPECT_EQ(fake.received[0].summary.toStdString(), "音声入力に失敗しました");
    EXPECT_EQ(fake.received[0].body.toStdString(), "APIキーが無効です");
    EXPECT_EQ(fake.received[0].actions, (QStringList{QStringLiteral("resend"), QString::fromUtf8("再送信")}));
    EXPECT_EQ(fake.received[1].body.toStdString(), "レート制限中です（30秒後に再試行できます）");
    EXPECT_TRUE(fake.received[1].actions.isEmpty()) << "no audio, no 再送信";

    // Another program's notification (id 99) and another action are not ours.
    emitFromServer("ActionInvoked", {uint(99), QStringLiteral("resend")});
    emitFromServer("ActionInvoked", {uint(41), QStringLiteral("default")});
    emitFromServer("ActionInvoked", {uint(41), QStringLiteral("resend")});
    // Signals from one connection arrive in order, so the two to be ignored have been delivered
    // before the one that ends this wait.
    ASSERT_TRUE(processEventsUntil([&] { return !resent.empty(); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(resent, std::vector<std::uint64_t>{7});

    // Once used or closed, a notification's action does nothing more.
    emitFromServer("ActionInvoked", {uint(41), QStringLiteral("resend")});
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(resent.size(), 1u);
}

TEST(DBusFailureNotificationsWithoutServer, NothingChangesButALogLine) {
    application();
    // Capturing starts before the notification is sent, so the line can't be missed.
    fakes::LogCapture log;
    DBusFailureNotifications notifications([](std::function<void()> action) { action(); });
    bool resent = false;
    notifications.setResendHandler([&resent](std::uint64_t) { resent = true; });
    notifications.notifyFailure("通信できませんでした", std::uint64_t{1});
    ASSERT_TRUE(processEventsUntil([&] {
        for (const std::string& line : log.lines()) {
            // Only the prefix is compared, which leaves the error text after it free to vary.
            if (line.starts_with("notification not shown error=")) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_FALSE(resent);
}

} // namespace
} // namespace sorvane

#include "DBusFailureNotificationsTest.moc"
