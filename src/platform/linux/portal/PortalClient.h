#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sorvane {

class PortalSignalRelay;

/// What a portal request ended with: the Response signal of its Request object, or the error of
/// the call that should have made it.
struct PortalResponse {
    /// 0 granted, 1 cancelled by the user, 2 ended otherwise (also when the call itself failed).
    std::uint32_t code = 2;
    QVariantMap results;
    /// Set when the call failed before any Response (no portal, an unknown method, ...).
    std::optional<std::string> callError;

    bool succeeded() const { return code == 0 && !callError; }
};

/// Talks to `org.freedesktop.portal.Desktop` at /org/freedesktop/portal/desktop: requests that
/// answer through a Request object's Response signal, plain calls, and signals. Every answer and
/// signal is taken only from the name's owner. Destroying the client drops every pending answer
/// and subscription (no callback runs afterwards). Main thread.
class PortalClient {
public:
    static constexpr const char* serviceName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";

    explicit PortalClient(QDBusConnection connection);
    ~PortalClient();
    PortalClient(const PortalClient&) = delete;
    PortalClient& operator=(const PortalClient&) = delete;

    using ResponseHandler = std::function<void(const PortalResponse& response)>;

    /// Calls `interface.method(arguments..., options)`, the options with a fresh handle_token,
    /// and calls `done` once with the request's Response. The Response signal is subscribed to
    /// before the call, so an answer that comes at once is not missed.
    void request(const QString& interface, const QString& method, const QVariantList& arguments,
                 QVariantMap options, ResponseHandler done);

    /// A call that waits for its reply, at most `timeout`, turning the event loop meanwhile (user
    /// input excluded): the process keeps answering its peers (an X selection request, say) while
    /// the portal works. Throws PortalError(callFailed).
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments, std::chrono::milliseconds timeout);
    /// A call whose reply nobody waits for.
    void callAndForget(const QString& path, const QString& interface, const QString& method,
                       const QVariantList& arguments);

    /// Calls `handler` with every `interface.member` signal the portal sends from `path`, until
    /// this client is destroyed.
    void subscribe(const QString& path, const QString& interface, const QString& member,
                   std::function<void(const QDBusMessage&)> handler);

    /// A token usable as the last element of an object path, unique in this process.
    static QString newToken(const char* prefix);
    /// An object path from a result that portals send as an object path or as a string.
    static QString objectPathOf(const QVariant& value);

    QDBusConnection& connection() { return connection_; }

private:
    QDBusConnection connection_;
    /// Parent of the relays and pending-call watchers: deleting it ends them all.
    std::unique_ptr<QObject> owner_;
};

} // namespace sorvane
