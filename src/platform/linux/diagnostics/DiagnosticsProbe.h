#pragma once

// How the diagnostics learn what they report: each of the four checks from its service, and the
// Linux facts from the environment, the X display, the session bus, the sound server, the input
// devices, the running instance, the desktop's shortcut settings and the history.

#include "app/platform/AccessibilityTrust.h"
#include "app/platform/MicrophonePermission.h"
#include "platform/linux/diagnostics/LinuxDiagnostics.h"
#include "platform/linux/evdev/EvdevFnKeyWatcher.h"
#include "platform/linux/x11/X11HotkeyController.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

class APIKeyStore;
class X11Connection;

/// The snapshot of the four checks, in the order the verdict takes them: the log's path, the key
/// (secrets file, else a keyring item; a keyring failure counts as none; never prompts), whether
/// synthetic input can be delivered, the microphone, whether the log exists.
DiagnosticSnapshot makeDiagnosticSnapshot(const APIKeyStore& keys, AccessibilityTrust& accessibility,
                                          MicrophonePermission& microphone,
                                          const std::filesystem::path& debugLogFile);

/// "X11" or "Wayland" from XDG_SESSION_TYPE, else from WAYLAND_DISPLAY and DISPLAY; `detail`
/// gets the variables used. `environment` looks a variable up (nullopt when unset).
std::string detectSessionType(const std::function<std::optional<std::string>(const char*)>& environment,
                              std::string& detail);

/// The keyboards that report Fn in `paths.devicesFile`, each tried for reading (opened and
/// closed again, never grabbed).
std::vector<FnKeyboard> findFnKeyboards(const EvdevFnKeyWatcher::Paths& paths = {});

/// Asks the session bus for a StatusNotifier watcher and, when `x11` is given, the X server for
/// the owner of the XEmbed tray selection of its default screen. Needs a QCoreApplication.
TrayHostStatus probeTrayHost(X11Connection* x11);

/// The registrations of a hotkey controller of this process; unavailable when it is null.
HotkeyReport hotkeyReportOf(const X11HotkeyController* controller);
/// The registrations of the instance running in `folder` (ToggleProtocol::runtimeFolder()).
HotkeyReport askRunningInstance(const std::filesystem::path& folder);

/// The transcription settings of `settings` and whether `keys` holds the keys they take (asks
/// only whether a key is stored; never unlocks the keyring).
TranscriptionFacts gatherTranscriptionFacts(const Settings& settings, const APIKeyStore& keys);

/// The whole report: the snapshot (with the log at DebugLog::fileURL()) and the Linux facts.
/// Main thread when `x11` is the application's connection; blocking for a few seconds at most.
/// The key check passes when the configured speech server takes no key (transcription-key=none).
DiagnosticsReport makeDiagnosticsReport(const APIKeyStore& keys, const Settings& settings,
                                        AccessibilityTrust& accessibility, MicrophonePermission& microphone,
                                        X11Connection* x11, HotkeyReport hotkeys,
                                        std::optional<WaylandOffers> wayland);

/// Gathers the Linux facts: session type from the environment, XTEST and the tray selection
/// through `x11` (null: no X display), the sound server, the tray host, the Fn keyboards, and
/// `hotkeys` and, in a Wayland session, what it offers (`wayland`, probed by the caller or kept
/// from the launch) as given. Blocking for at most about two seconds (the sound server's limit).
LinuxFacts gatherLinuxFacts(X11Connection* x11, HotkeyReport hotkeys, std::optional<WaylandOffers> wayland);

} // namespace sorvane
