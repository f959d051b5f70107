#pragma once

#include "app/History.h"

// What the diagnostics dialog and `sorvane diagnose` report: the four checks of the verdict
// (DiagnosticSnapshot) and, after them, the facts of the Linux desktop a user needs when
// something does not work: the session type, the paste mechanism, the sound server and its
// default source, the tray host, the Fn keyboards, the global keys and a secrets file that other
// users can read.

#include "app/TranscriptionConfiguration.h"
#include "core/diagnostics/DiagnosticStatus.h"
#include "platform/linux/ipc/ToggleProtocol.h"
#include "platform/linux/pulse/SoundServerProbe.h"
#include "platform/linux/wayland/WaylandMechanisms.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

/// The global keys as registered, and where that knowledge comes from.
struct HotkeyReport {
    enum class Source {
        thisProcess,     ///< this process registered them (the diagnostics dialog)
        runningInstance, ///< the running instance answered (`sorvane diagnose`)
        noInstance,      ///< no instance runs, so no key is registered
        unavailable,     ///< they could not be learned (`problem` says why)
    };
    Source source = Source::unavailable;
    std::vector<ToggleProtocol::HotkeyRegistration> registrations;
    /// Whether the running instance can send the paste keys, when it said (Wayland sessions).
    std::optional<ToggleProtocol::KeyAccessReport> keyAccess;
    std::string problem;
};

/// The hotkey report's entry for the GlobalShortcuts portal's binding (Wayland sessions that have
/// the portal): status 0 bound, `portalBindingPending` while the desktop is to answer,
/// `portalBindingFailed` when it bound nothing; the detail says what the desktop answered.
inline constexpr const char* globalShortcutsName = "GlobalShortcuts";
inline constexpr int portalBindingPending = 1;
inline constexpr int portalBindingFailed = 2;

/// One keyboard that reports the Fn key.
struct FnKeyboard {
    std::string name;   ///< as the kernel names it
    std::string device; ///< "/dev/input/event3"
    bool readable = false;
    /// Why it cannot be read, and what to do (EvdevFnKeyWatcher::describeOpenFailure); empty when readable.
    std::string problem;
};

/// Who shows the tray item.
struct TrayHostStatus {
    /// org.kde.StatusNotifierWatcher is on the session bus (with a host registered).
    bool statusNotifierWatcher = false;
    /// The XEmbed system tray selection (_NET_SYSTEM_TRAY_S<screen>) has an owner.
    bool xembedTray = false;
};

/// Where dictations go, as the settings say, and whether the keys they take are stored.
struct TranscriptionFacts {
    /// nullopt when the settings cannot be used; `problem` says why.
    std::optional<TranscriptionConfiguration> configuration;
    std::string problem;
    bool serverKeyStored = false;
    bool fallbackKeyStored = false;
    /// The setting upload-format (read even when the servers' settings cannot be used).
    TranscriptionSettings::UploadFormatSetting uploadFormat;

    /// Whether the configured server can be sent a dictation as far as its key goes.
    bool serverReady() const {
        return configuration && (!configuration->server.sendsAPIKey || serverKeyStored);
    }
};

/// The Linux facts; plain values, rendered by `linuxFactLines`.
struct LinuxFacts {
    /// "X11", "Wayland", or empty when neither is found.
    std::string sessionType;
    /// The variables it was read from ("XDG_SESSION_TYPE=x11, DISPLAY=:0").
    std::string sessionDetail;
    /// An X display could be opened.
    bool x11Connected = false;
    /// Synthetic keys can be delivered (the XTEST extension on the X display).
    bool xtestAvailable = false;
    /// In a Wayland session: what it offers for keys, paste, focus and clipboard (the choice is
    /// made from it as at launch); absent in an X11 session.
    std::optional<WaylandOffers> wayland;
    SoundServerStatus sound;
    TrayHostStatus trayHost;
    std::vector<FnKeyboard> fnKeyboards;
    HotkeyReport hotkeys;
    /// In a Wayland session: the desktop's own shortcut for `sorvane toggle` (GNOME's custom
    /// keybinding, KDE Plasma's command shortcut, as `sorvane bind` makes them); absent when the
    /// desktop has none or is another desktop.
    struct DesktopShortcut {
        std::string desktop; ///< "GNOME", "KDE Plasma"
        std::string keys;    ///< as the desktop writes them, e.g. "<Primary><Shift>space"
    };
    std::optional<DesktopShortcut> desktopShortcut;
    /// The secrets file can be read by other users: APIKeyStore::secretsFileNotice(); nullopt
    /// when it is private or absent.
    std::optional<std::string> secretsFileNotice;
    /// A recording kept in the history (or in the older folder, until the application files it).
    struct KeptRecording {
        std::filesystem::path file;
        std::int64_t timeMilliseconds = 0;
        std::uintmax_t size = 0;
    };
    /// The history's folder, its number of entries and its bound, and the recordings kept with
    /// them, newest first.
    std::filesystem::path historyFolder;
    std::size_t historyEntries = 0;
    std::size_t historyLimit = HistoryStore::defaultLimit;
    std::vector<KeptRecording> keptRecordings;
    /// The speech servers; absent: not shown.
    std::optional<TranscriptionFacts> transcription;
};

/// Everything the diagnostics show.
struct DiagnosticsReport {
    DiagnosticSnapshot snapshot;
    LinuxFacts facts;

    DiagnosticStatus status() const { return DiagnosticStatus(snapshot); }
    /// "診断結果: 使用できます" or "診断結果: 確認が必要です".
    std::string title() const { return status().title(); }
    /// The verdict's message, an empty line, then the Linux facts, one per line.
    std::string message() const;
};

/// The facts as lines, each marked "✅ " (in order) or "⚠️ " (needs attention), under the
/// heading "Linuxの状態:". Pure.
std::vector<std::string> linuxFactLines(const LinuxFacts& facts);

} // namespace sorvane
