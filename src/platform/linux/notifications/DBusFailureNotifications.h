#pragma once

#include "app/platform/FailureNotifications.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>

class QDBusMessage;

namespace sorvane {

/// Failure notifications through org.freedesktop.Notifications on the session bus. Each is sent
/// without waiting; without a notification server the call fails quietly and nothing else
/// changes. "再送信" is the action "resend"; the server's ActionInvoked signal for it calls the
/// resend handler with the entry the notification was about.
class DBusFailureNotifications final : public QObject, public FailureNotifications {
    Q_OBJECT

public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* resendActionKey = "resend";

    /// A click on "再送信" runs through `runAction` (the main loop's gate, as a menu choice does).
    explicit DBusFailureNotifications(std::function<void(std::function<void()>)> runAction);

    void notifyFailure(const std::string& body, std::optional<std::uint64_t> resendEntryId) override;
    void setResendHandler(std::function<void(std::uint64_t entryId)> handler) override;

private slots:
    void actionInvoked(uint notificationID, const QString& actionKey);
    void notificationClosed(uint notificationID, uint reason);

private:
    std::function<void(std::function<void()>)> runAction_;
    std::function<void(std::uint64_t)> resendHandler_;
    /// The history entry of each notification still open that offers "再送信".
    std::map<uint, std::uint64_t> resendable_;
};

} // namespace sorvane
