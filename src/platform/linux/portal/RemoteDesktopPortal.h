#pragma once

#include "PortalError.h"
#include "app/platform/Settings.h"
#include "core/delivery/PasteController.h"
#include "platform/linux/common/KeyChord.h"

#include <QDBusConnection>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

class PortalClient;

/// The paste keys through the RemoteDesktop portal (GNOME, KDE): the desktop asks the user once
/// whether Sorvane may control the keyboard, and keeps that consent through a restore token.
///
/// `requestAccess` runs CreateSession → SelectDevices (keyboard only, persist until revoked, the
/// stored restore token) → Start. Start is where the desktop may show its consent dialog, so it
/// is asked at launch or from a menu action, never in the middle of a dictation. The restore token
/// the desktop returns is stored in the settings under `restoreTokenSettingKey`; it is a
/// capability and is never logged. Key events go out as NotifyKeyboardKeysym (so the desktop's own
/// layout finds the keys: Ctrl+V on Dvorak too), or as NotifyKeyboardKeycode where the desktop
/// answers that it takes no key symbols, with a short pause between the steps (events sent back to
/// back have been seen to arrive as a bare V).
/// The key calls wait for the portal's replies and for the pauses with the event loop turning
/// (user input excluded), so the process keeps answering the clipboard's requests meanwhile.
/// Main thread: the callbacks and the key calls.
class RemoteDesktopPortal {
public:
    /// Where the restore token is kept in settings.ini.
    static constexpr const char* restoreTokenSettingKey = "remote-desktop-restore-token";

    struct Options {
        /// The bus the portal is on; the session bus when not set.
        std::optional<QDBusConnection> connection;
        /// The pause between two key steps.
        std::chrono::milliseconds keyPause{20};
        /// Waits for a pause; when not set, the event loop turns for its length (user input
        /// excluded; tests record the pauses instead).
        std::function<void(std::chrono::milliseconds)> sleep;
        /// How long a key call may wait for the portal's reply.
        std::chrono::milliseconds callTimeout{2000};
        /// The chord `sendPaste` types.
        KeyChord pasteChord = KeyChord::paste();
    };

    /// What `requestAccess` ended with.
    struct AccessResult {
        enum class Outcome {
            granted, ///< a session is started with keyboard access
            refused, ///< the user declined (or the desktop withheld the keyboard)
            failed,  ///< no portal, or it answered with an error
        };
        Outcome outcome = Outcome::failed;
        /// A readable sentence for the log and the user; never holds the token.
        std::string detail;
    };
    using AccessCallback = std::function<void(const AccessResult& result)>;

    /// Nothing is asked until `requestAccess`.
    RemoteDesktopPortal(std::shared_ptr<Settings> settings, Options options);
    explicit RemoteDesktopPortal(std::shared_ptr<Settings> settings)
        : RemoteDesktopPortal(std::move(settings), Options{}) {}
    /// Closes the session.
    ~RemoteDesktopPortal();
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    /// Starts a session unless one is started or being started, and calls `done` on the main
    /// thread once it is known (later, never from inside this call). Calls made while a request
    /// runs share its result.
    void requestAccess(AccessCallback done);
    /// Whether a session with keyboard access is started and not closed.
    bool hasSession() const;
    /// Whether a request is waiting for the desktop's answer (its consent dialog, say).
    bool isRequestingAccess() const;
    /// How the last request ended (a session the desktop closed later counts as failed); nullopt
    /// before any request ended.
    std::optional<AccessResult> lastAccessResult() const;

    /// A KeyboardClient for one paste through this portal, which must outlive it. Throws
    /// PortalError(noSession) "no remote desktop session" when no session is started; a client
    /// whose session closed later throws the same on send.
    std::unique_ptr<KeyboardClient> makeKeyboardClient();
    /// The same client without the check at creation: each send throws PortalError(noSession)
    /// while no session is started. For a text delivery whose factory must not throw.
    std::unique_ptr<KeyboardClient> makeUncheckedKeyboardClient();

    /// Types `chord`. Throws PortalError: noSession, or callFailed (keys already down are released
    /// before the throw).
    void type(const KeyChord& chord);
    /// The paste chord, then Return: what the keyboard clients send.
    void sendPaste();
    void sendEnter();

private:
    struct State;
    void createSession();
    void selectDevices();
    void start();
    void finishRequest(AccessResult result);
    void pause();

    std::shared_ptr<Settings> settings_;
    Options options_;
    std::unique_ptr<PortalClient> client_;
    std::shared_ptr<State> state_;
};

} // namespace sorvane
