#pragma once

#include "app/platform/SingleInstance.h"
#include "platform/linux/ipc/ToggleProtocol.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvane {

/// One instance per user, and the socket through which `sorvane toggle` reaches it.
///
/// Everything lives in the runtime folder (`ToggleProtocol::runtimeFolder()`: $XDG_RUNTIME_DIR/
/// Sorvane, else ${TMPDIR:-/tmp}/Sorvane-UID), which must be this user's and closed to others:
/// - the instance lock is an flock() on "instance.lock", held until this object is destroyed.
///   The kernel drops it when the process ends in any way, SIGKILL and crashes included, so there
///   is never a stale lock to detect or break (a PID file or QLockFile would have to guess from a
///   PID that may since belong to another process). The lock file itself is never removed: removing
///   it while others open it would let two processes lock two different files.
/// - "toggle.sock" (mode 0600) is a Unix stream socket, bound once the lock is held (a socket file
///   left by a killed instance is replaced). A listener thread waits in poll() with no time-out
///   while nothing is connected; each connection must come from a process of this user (peer
///   credentials) and send one request line within the read time limit. Up to 16 connections are
///   read side by side, so a client that connects and stays silent delays no one. Requests that are
///   refused, malformed, too long, late or carry an unknown tag are answered with an error (when
///   the peer is ours), logged in one sanitized line, and otherwise ignored.
/// - the same socket answers the diagnostics' question for the hotkey report ("hotkeys", see
///   ToggleProtocol.h) through the handler set with `setHotkeyReportHandler`. The answer is
///   awaited aside: toggles sent meanwhile are handled at once.
class UnixSocketSingleInstance final : public SingleInstance {
public:
    /// The default time a connected client has to send its request.
    static constexpr std::chrono::milliseconds defaultReadTimeLimit{1000};
    /// How long a hotkey-report question waits for the handler's reply.
    static constexpr std::chrono::milliseconds hotkeyReportTimeLimit{2000};

    /// Delivers the hotkey report to the client that asked; call it once, from any thread.
    /// Calling it late (after the time limit) or more than once does nothing.
    using HotkeyReportReply = std::function<void(std::vector<ToggleProtocol::HotkeyRegistration>,
                                                 std::optional<ToggleProtocol::KeyAccessReport>)>;
    /// Called on the listener thread for each hotkey-report question; it must return at once and
    /// reply later, e.g. after handing over to the main thread where the hotkey controller lives.
    using HotkeyReportHandler = std::function<void(HotkeyReportReply reply)>;

    /// Uses `ToggleProtocol::runtimeFolder()` as it is when `acquire` is called.
    UnixSocketSingleInstance();
    /// Uses `folder` and gives each client `readTimeLimit` to send its request.
    explicit UnixSocketSingleInstance(std::filesystem::path folder,
                                      std::chrono::milliseconds readTimeLimit = defaultReadTimeLimit);
    /// Stops the listener (joining its thread; no `onToggle` call runs or starts afterwards),
    /// removes the socket and releases the lock.
    ~UnixSocketSingleInstance() override;
    UnixSocketSingleInstance(const UnixSocketSingleInstance&) = delete;
    UnixSocketSingleInstance& operator=(const UnixSocketSingleInstance&) = delete;

    /// Creates the folder when missing, takes the lock and starts listening; false when another
    /// instance holds the lock. `onToggle` is called on the listener thread, one request at a time,
    /// before the client is told that the instance has its request (if it throws, the client is
    /// told that the request failed). Throws `SingleInstanceError` (after one debug-log line) when
    /// the folder is unsafe or the lock or socket cannot be set up; nothing is held then. Throws
    /// std::logic_error when called again after it succeeded.
    bool acquire(std::function<void(const std::string& source)> onToggle) override;

    /// Sets (or, with an empty function, removes) who answers the hotkey-report question. Any
    /// thread, before or after `acquire`. Without a handler the question is answered
    /// "error unsupported"; a handler that throws gives "error failed", one that does not reply
    /// within `hotkeyReportTimeLimit` "error no-answer".
    void setHotkeyReportHandler(HotkeyReportHandler handler);

    /// Sets (or removes) who opens the settings window for a "settings" request: called on the
    /// listener thread, it must return at once (hand over to the main thread). Without one the
    /// request is answered "error unsupported".
    void setOpenSettingsHandler(std::function<void()> handler);

    /// The runtime folder in use (the one `acquire` will use, before it is called).
    std::filesystem::path folder() const;

private:
    class Listener;
    /// The handler, shared with the listener thread.
    struct SharedHandler {
        std::mutex mutex;
        HotkeyReportHandler handler;
        std::function<void()> openSettings;
    };

    std::filesystem::path folder_;
    bool folderFromEnvironment_;
    std::chrono::milliseconds readTimeLimit_;
    int lockFd_ = -1;
    std::shared_ptr<SharedHandler> reportHandler_ = std::make_shared<SharedHandler>();
    std::unique_ptr<Listener> listener_;
};

} // namespace sorvane
