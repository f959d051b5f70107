#pragma once

#include "HotkeyTiming.h"
#include "app/HotkeySettings.h"
#include "app/platform/HotkeyController.h"
#include "platform/linux/common/FnKeySource.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace sorvane {

class X11Connection;
class X11Keymap;

/// The global keys on X11: passive key grabs on the root window, one per Lock/NumLock variant,
/// and the Fn key through an injected source (X11 never sees Fn).
///
/// | id | key                                   | press                     | release        |
/// |----|---------------------------------------|---------------------------|----------------|
/// | 1  | Ctrl+Shift+Space                      | "carbon-hotkey"           |                |
/// | 2  | F19 (keycode 197)                     | note the time             | "f19-hotkey"   |
/// | 3  | Return, no modifiers, while recording | "enter-stop"              |                |
/// | 4  | F18 (keycode 196)                     | "fn-long-press"           |                |
/// | 5  | Ctrl+Alt+C (C of the current layout)  | "fn-long-press"           |                |
///
/// Keys 1, 2 and 5 are the user's to choose (HotkeySettings; the table shows the defaults): a
/// chosen key is grabbed by its symbol, except a plain F19 or F18, grabbed by keycode as above.
/// `rebind` moves one at run time.
///
/// A key held down gives one press: detectable auto-repeat is asked of the server, and where it is
/// not granted the release/press pairs that auto-repeat makes are dropped. When the keyboard
/// mapping changes (a layout switch, a new keyboard, an input method), keys whose keycode moved
/// are grabbed anew; the others keep their grabs. Statuses in the log are 0 or the X error code
/// of the grab (10, BadAccess: another client holds the key); -1 means the X connection is lost
/// and -2 that no key of the current layout produces the key's symbol.
///
/// While this program sends synthetic keys on the same connection (X11KeyboardClient, inside an
/// X11Connection::SyntheticInput), the connection calls suspendGrabs, which this controller sets as
/// its grab suspender: the grabs are let go for the keys and taken again after them.
///
/// `onPressed` is called on the main thread, from the connection's dispatch. Destroying the
/// controller releases every grab. Main thread.
class X11HotkeyController final : public HotkeyController {
public:
    /// One line of the registration report.
    struct Registration {
        std::string name;   ///< "Ctrl+Shift+Space", "F19", "Return", "F18", "Ctrl+Alt+C", "Fn"
        int status = 0;     ///< 0, the X error code, -1 or -2 as above; for Fn 0 or -1
        std::string detail; ///< the grabbed keycode, or why Fn could not be watched
    };

    struct Options {
        /// Ask the server for detectable auto-repeat; off only to test the fallback that drops
        /// the release/press pairs of plain auto-repeat.
        bool requestDetectableAutoRepeat = true;
        /// The chord chosen for each of the keys the user can choose; null: the defaults.
        std::function<HotkeyChord(HotkeySettings::Action)> chordFor;
    };

    static constexpr xcb_keycode_t f19Keycode = 197;
    static constexpr xcb_keycode_t f18Keycode = 196;

    /// `fnSource` may be null (no way to watch Fn); `clock` is the main loop's.
    X11HotkeyController(std::shared_ptr<X11Connection> connection, HotkeyPressedCallback onPressed,
                        HotkeyTiming::Clock clock, std::unique_ptr<FnKeySource> fnSource, Options options);
    X11HotkeyController(std::shared_ptr<X11Connection> connection, HotkeyPressedCallback onPressed,
                        HotkeyTiming::Clock clock, std::unique_ptr<FnKeySource> fnSource)
        : X11HotkeyController(std::move(connection), std::move(onPressed), std::move(clock),
                              std::move(fnSource), Options{}) {}
    ~X11HotkeyController() override;
    X11HotkeyController(const X11HotkeyController&) = delete;
    X11HotkeyController& operator=(const X11HotkeyController&) = delete;

    void registerCommandShiftSpace() override;
    void registerF19Bridge() override;
    void registerConversationModeHotKey() override;
    /// Starts the Fn source. True when it watches keyboards or no keyboard reports Fn (nothing is
    /// wrong then); false when keyboards report Fn but none could be opened.
    bool registerFnKey() override;
    void setRecordingActive(bool active) override;

    /// Grabs `chord` for `action` in place of its key: 0 when it is this program's now (the old
    /// key is let go), else the status of the failed grab (10: another program holds it), the
    /// old key staying. Before the key's registration, only records the chord for it.
    int rebind(HotkeySettings::Action action, const HotkeyChord& chord);
    /// Whether `keyName` is a key symbol name (compared without regard to case), or F19/F18.
    static bool isKnownKeyName(const std::string& keyName);
    /// The key symbol name of the first level of `keycode` in the active layout group ("space",
    /// "c", "F19"); empty when the key has none. For a key-capture field.
    std::string keyNameOfKeycode(xcb_keycode_t keycode);

    /// What was registered and with which outcome, latest attempt per key, in registration order;
    /// for diagnostics.
    std::vector<Registration> registrationReport() const;
    /// Whether the server granted detectable auto-repeat.
    bool detectableAutoRepeat() const noexcept { return detectableAutoRepeat_; }

private:
    struct Hotkey {
        int id = 0;
        std::string name;
        std::optional<xcb_keycode_t> fixedKeycode; ///< grabbed by keycode
        xcb_keysym_t keysym = 0;                   ///< otherwise found by symbol
        bool control = false;
        bool shift = false;
        bool alt = false;
        bool super = false;
        // Set while grabbed:
        xcb_keycode_t keycode = 0;
        std::uint16_t modifiers = 0;
        std::vector<std::uint16_t> variants;
    };
    struct Resolved {
        std::optional<xcb_keycode_t> keycode;
        std::uint16_t modifiers = 0;
        std::vector<std::uint16_t> variants;
    };

    static Hotkey byKeycode(int id, std::string name, xcb_keycode_t keycode);
    static Hotkey bySymbol(int id, std::string name, xcb_keysym_t keysym, bool control, bool shift, bool alt);
    Resolved resolve(const Hotkey& hotkey, const X11Keymap& keymap) const;
    int grab(Hotkey& hotkey, const Resolved& resolved);
    int ungrab(const Hotkey& hotkey);
    /// Lets go of every grab while this program types (true), and takes them back (false).
    void suspendGrabs(bool suspend);
    /// Drops from keysDown_ the keys the keyboard no longer holds (their release went elsewhere).
    void forgetKeysNoLongerDown();
    int registerHotkey(Hotkey hotkey);
    /// The key `action` stands for with `chord`, under the action's id.
    static Hotkey hotkeyFor(HotkeySettings::Action action, const HotkeyChord& chord);
    HotkeyChord chordFor(HotkeySettings::Action action) const;
    std::optional<X11Keymap> loadKeymap();
    void handleEvent(const xcb_generic_event_t& event);
    void handleKey(bool press, xcb_keycode_t keycode, std::uint16_t state, xcb_timestamp_t time);
    void pressed(int id);
    void released(int id);
    void mappingChanged();
    void report(const std::string& name, int status, std::string detail);
    void settle();

    std::shared_ptr<X11Connection> connection_;
    HotkeyPressedCallback onPressed_;
    HotkeyTiming timing_;
    std::unique_ptr<FnKeySource> fnSource_;
    std::optional<bool> fnRegistered_;
    int handlerId_ = 0;
    bool detectableAutoRepeat_ = false;
    bool isRecording_ = false;
    std::map<int, Hotkey> grabbed_;         ///< by id
    std::map<xcb_keycode_t, int> keysDown_; ///< grabbed keys held now → hotkey id
    std::vector<Registration> report_;
    std::function<HotkeyChord(HotkeySettings::Action)> chordSource_;
    std::map<HotkeySettings::Action, HotkeyChord> rebound_; ///< chosen at run time
    std::map<int, std::string> registeredNames_;            ///< by id, as in the report
};

} // namespace sorvane
