#pragma once

#include "platform/linux/wayland/WaylandMechanisms.h"

#include <QDBusConnection>
#include <filesystem>
#include <memory>
#include <optional>

namespace sorvane {

class WaylandConnection;

/// The version of a desktop portal interface ("org.freedesktop.portal.RemoteDesktop") on `bus`;
/// absent when no portal offers it (or none answers within the limit). Blocking.
std::optional<unsigned> portalInterfaceVersion(const QDBusConnection& bus, const QString& interface);

/// What this session offers: the compositor's globals on `connection` (null: unreachable, with
/// `compositorProblem`), the portals on `bus`, and whether `uinputDevice` opens for writing
/// (opened and closed, nothing created). Blocking for a few seconds at most (a portal started on
/// demand).
WaylandOffers probeWaylandOffers(const WaylandConnection* connection, const std::string& compositorProblem,
                                 const QDBusConnection& bus,
                                 const std::filesystem::path& uinputDevice = "/dev/uinput");

/// The same on a connection of its own to $WAYLAND_DISPLAY and the session bus: for the
/// diagnostics.
WaylandOffers probeWaylandOffers();

} // namespace sorvane
