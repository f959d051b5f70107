#pragma once

namespace sorvane::core_dumps {

/// This process writes no core file: its core size limit becomes 0, soft and hard (so nothing in
/// it raises it again; programs it starts inherit the limit). Crash handlers that take the core
/// through a pipe (systemd-coredump) keep only the crash's facts then. Whether it held.
bool disable();

/// Also: the kernel dumps nothing of this process at all, and other processes of the same user
/// can no longer read its memory, attach a debugger or look into its /proc entry (which then
/// belongs to root; this process itself still reads /proc/self). Whether it held.
///
/// The desktop portal (xdg-desktop-portal) tells its callers apart by reading their /proc
/// entries: it refuses every call of a process made this way (the RemoteDesktop keys, the
/// GlobalShortcuts keys, its probes). A process that asks the portal stays readable.
bool makeUnreadable();

} // namespace sorvane::core_dumps
