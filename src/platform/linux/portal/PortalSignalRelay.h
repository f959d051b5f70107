#pragma once

#include <QDBusMessage>
#include <QObject>
#include <functional>

namespace sorvane {

/// Hands the D-Bus signals it is connected to over to a function: QDBusConnection delivers
/// signals to slots only, and this is the one slot the portal clients need.
class PortalSignalRelay final : public QObject {
    Q_OBJECT

public:
    /// `handler` gets every signal connected to `relay`, on this object's thread.
    explicit PortalSignalRelay(std::function<void(const QDBusMessage&)> handler, QObject* parent = nullptr)
        : QObject(parent), handler_(std::move(handler)) {}

public slots:
    /// The slot to connect signals to.
    void relay(const QDBusMessage& message) {
        // A copy: the handler may end the relay's owner, and with it this object.
        const std::function<void(const QDBusMessage&)> handler = handler_;
        if (handler) {
            handler(message);
        }
    }

private:
    std::function<void(const QDBusMessage&)> handler_;
};

} // namespace sorvane
