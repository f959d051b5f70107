/*
 * Collects what a Linux desktop session can do for the program into one WaylandOffers value. The
 * probe reads the compositor's globals from a connection, asks the session bus for two portal
 * interfaces, and opens the uinput device for a moment. These checks are independent: a failed one
 * leaves its own fields unset or fills in a problem text, and the rest still run. The overload
 * without arguments makes its own connection, then hands over to the full one.
 */
#include "platform/linux/wayland/WaylandProbe.h"

#include "platform/linux/uinput/UinputKeyboard.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandError.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace sorvane {

namespace {

/// A portal started on demand by the bus may take a moment to answer the first time.
constexpr int portalTimeoutMilliseconds = 3000;

} // namespace

// Reads the interface's "version" property through the standard Properties.Get call. An error
// reply, a timeout, an empty reply, a value that is no number and a version of 0 all come back as
// absent, so callers need only one test.
std::optional<unsigned> portalInterfaceVersion(const QDBusConnection& bus, const QString& interface) {
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << interface << QStringLiteral("version");
    const QDBusMessage reply = bus.call(call, QDBus::Block, portalTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    bool ok = false;
    // Get wraps its result in a D-Bus variant, so the QDBusVariant has to be unpacked before the
    // number can be read.
    const unsigned version = qdbus_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toUInt(&ok);
    return ok && version > 0 ? std::optional<unsigned>(version) : std::nullopt;
}

WaylandOffers probeWaylandOffers(const WaylandConnection* connection, const std::string& compositorProblem,
                                 const QDBusConnection& bus, const std::filesystem::path& uinputDevice) {
    WaylandOffers offers;
    if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) {
        offers.desktop = desktop;
    }
    if (connection != nullptr && !connection->isBroken()) {
        offers.compositorReachable = true;
        // All three protocols act on a seat, so an announced global without a seat counts as not
        // offered.
        const bool seat = connection->seat() != nullptr;
        offers.virtualKeyboard = seat && connection->offers("zwp_virtual_keyboard_manager_v1");
        offers.foreignToplevels = seat && connection->offers("zwlr_foreign_toplevel_manager_v1");
        offers.dataControl = seat && connection->offers("zwlr_data_control_manager_v1");
    } else {
        offers.compositorProblem =
            compositorProblem.empty() ? std::string("not connected") : compositorProblem;
    }
    const auto remoteDesktopVersion =
        portalInterfaceVersion(bus, QStringLiteral("org.freedesktop.portal.RemoteDesktop"));
    offers.remoteDesktopPortal = remoteDesktopVersion.has_value();
    // False only for version 1: an absent version leaves it true, and portalInterfaceVersion never
    // returns 0.
    offers.remoteDesktopRemembersConsent = !remoteDesktopVersion || *remoteDesktopVersion >= 2;
    offers.globalShortcutsPortal =
        portalInterfaceVersion(bus, QStringLiteral("org.freedesktop.portal.GlobalShortcuts")).has_value();

    const int fd = ::open(uinputDevice.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        offers.uinputWritable = true;
    } else {
        // errno must still be the one set by open, so no other call may come between the two.
        offers.uinputProblem = uinputOpenError(uinputDevice, errno).what();
    }
    return offers;
}

WaylandOffers probeWaylandOffers() {
    std::unique_ptr<WaylandConnection> connection;
    std::string problem;
    try {
        connection = std::make_unique<WaylandConnection>();
    } catch (const WaylandError& error) {
        // Only WaylandError becomes a problem text. The connection then stays null, and the
        // portals and uinput are still probed.
        problem = error.what();
    }
    return probeWaylandOffers(connection.get(), problem, QDBusConnection::sessionBus());
}

} // namespace sorvane
