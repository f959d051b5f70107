#pragma once

#include <cstdint>

namespace sorvane::testing {

/// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call (the system's
/// choice for a socket bound and closed at once); another program may still take it later.
std::uint16_t unusedLoopbackPort();

/// Whether something accepts TCP connections on 127.0.0.1:port now.
bool acceptsConnections(std::uint16_t port);

} // namespace sorvane::testing
