#pragma once

#include <QDBusConnection>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sorvane {

class PortalClient;

/// The global keys through the GlobalShortcuts portal (KDE Plasma 5.27 and later, GNOME 48 and
/// later): the desktop owns the keys and tells Sorvane when one is pressed and released.
///
/// `bind` runs CreateSession → BindShortcuts with `Options::shortcuts`; the desktop may show the
/// user a dialog to confirm or change the keys, so this is done at launch. Activated and
/// Deactivated signals of the session become `pressed` and `released` calls with the shortcut's
/// source tag; an Activated for a key already down (a desktop that repeats) is dropped, so a key
/// held gives one press. Main thread: the callbacks too.
class GlobalShortcutsPortal {
public:
    /// One shortcut offered to the desktop.
    struct Shortcut {
        std::string id;               ///< stable: the desktop keeps the user's key under it
        std::string description;      ///< shown in the desktop's shortcut settings
        std::string preferredTrigger; ///< a suggestion, in the XDG shortcuts notation
        std::string source;           ///< the toggle source tag a press gives
    };

    /// The keys of the X11 controller that the portal can carry: "toggle" (Ctrl+Shift+Space,
    /// "carbon-hotkey") and "conversation" (Ctrl+Alt+C, "fn-long-press").
    static const std::vector<Shortcut>& standardShortcuts();

    struct Options {
        /// The bus the portal is on; the session bus when not set.
        std::optional<QDBusConnection> connection;
        std::vector<Shortcut> shortcuts = standardShortcuts();
    };

    /// What `bind` ended with.
    struct BindResult {
        bool bound = false;
        /// A readable sentence for the log and diagnostics.
        std::string detail;
    };

    using KeyCallback = std::function<void(const std::string& source)>;

    /// Nothing is asked until `bind`.
    GlobalShortcutsPortal(KeyCallback pressed, KeyCallback released, Options options);
    GlobalShortcutsPortal(KeyCallback pressed, KeyCallback released)
        : GlobalShortcutsPortal(std::move(pressed), std::move(released), Options{}) {}
    /// Closes the session; no callback runs afterwards.
    ~GlobalShortcutsPortal();
    GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
    GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

    /// Creates the session and binds the shortcuts; `done` is called later on the main thread,
    /// never from inside this call. A second call while bound or binding only reports.
    void bind(std::function<void(const BindResult&)> done);
    /// Whether the shortcuts are bound and the session is open.
    bool isBound() const;

private:
    struct State;
    void bindShortcuts(std::function<void(const BindResult&)> done);
    void failBind(std::function<void(const BindResult&)> done, const std::string& detail);
    void report(std::function<void(const BindResult&)> done, BindResult result);
    void keySignal(const std::string& id, bool pressed);

    KeyCallback pressed_;
    KeyCallback released_;
    Options options_;
    std::unique_ptr<PortalClient> client_;
    std::shared_ptr<State> state_;
};

} // namespace sorvane
