/*
 * Collects the facts of a diagnostics report; their wording is left to LinuxDiagnostics.cpp.
 * makeDiagnosticsReport takes the snapshot first, corrects it with what a running instance said of
 * its key access, has gatherLinuxFacts do the probing, and then adds the settings and the key
 * check of the configured server. The hotkey report is made beforehand, from a controller in this
 * process or by asking a running instance, and is moved through. Many failed probes end as an
 * empty value, a false flag or a problem text, so one missing service still leaves a report.
 */
#include "platform/linux/diagnostics/DiagnosticsProbe.h"

#include "app/APIKeyStore.h"
#include "app/DebugLog.h"
#include "app/platform/RecordingHistory.h"
#include "platform/linux/desktop/AutostartEntry.h"
#include "platform/linux/desktop/ToggleShortcut.h"
#include "platform/linux/evdev/InputDeviceList.h"
#include "platform/linux/x11/X11Connection.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sorvane {

namespace {

/// A tray host that does not answer within this time counts as none.
constexpr int busTimeoutMilliseconds = 1000;

// A variable set to an empty string counts as unset, so an empty DISPLAY does not pass for a
// display in detectSessionType.
std::optional<std::string> processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

/// The screen number of a display name (":0.1" → 1); 0 when it names none.
int screenOf(const std::string& displayName) {
    // The colon is looked up first because a host name may hold dots: in "pc.lan:0.1" the search
    // for the dot starts at the colon, and the result is 1. ":0" has no dot and gives 0.
    const std::size_t colon = displayName.rfind(':');
    const std::size_t dot = displayName.find('.', colon == std::string::npos ? 0 : colon);
    if (dot == std::string::npos) {
        return 0;
    }
    return std::atoi(displayName.c_str() + dot + 1);
}

bool hasSelectionOwner(X11Connection& x11, const std::string& selection) {
    if (x11.isBroken()) {
        return false;
    }
    const xcb_atom_t atom = x11.atom(selection);
    if (atom == XCB_ATOM_NONE) {
        return false;
    }
    xcb_connection_t* c = x11.get();
    // xcb hands the reply over as malloc'ed memory, so it is released with free once the owner has
    // been read. A failed request gives null, which counts as no owner and which free accepts.
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr);
    const bool owned = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    // While waiting for a reply, xcb may read events off the socket into its own queue, where a
    // poll of the socket no longer reports them.
    x11.dispatchPending();
    return owned;
}

} // namespace

DiagnosticSnapshot makeDiagnosticSnapshot(const APIKeyStore& keys, AccessibilityTrust& accessibility,
                                          MicrophonePermission& microphone,
                                          const std::filesystem::path& debugLogFile) {
    DiagnosticSnapshot snapshot;
    snapshot.debugLogPath = debugLogFile.string();
    snapshot.hasGroqAPIKey = keys.hasGroqAPIKey();
    snapshot.isAccessibilityTrusted = accessibility.isProcessTrusted();
    snapshot.microphonePermission = microphone.authorizationStatus();
    std::error_code error;
    // The error_code overload does not throw: a missing file, a folder or a path that cannot be
    // examined gives false.
    snapshot.debugLogExists = std::filesystem::is_regular_file(debugLogFile, error);
    return snapshot;
}

std::string detectSessionType(const std::function<std::optional<std::string>(const char*)>& environment,
                              std::string& detail) {
    const std::optional<std::string> declared = environment("XDG_SESSION_TYPE");
    const std::optional<std::string> wayland = environment("WAYLAND_DISPLAY");
    const std::optional<std::string> display = environment("DISPLAY");
    std::vector<std::string> parts;
    if (declared) {
        parts.push_back("XDG_SESSION_TYPE=" + *declared);
    }
    if (wayland) {
        parts.push_back("WAYLAND_DISPLAY=" + *wayland);
    }
    if (display) {
        parts.push_back("DISPLAY=" + *display);
    }
    detail.clear();
    for (const std::string& part : parts) {
        detail += (detail.empty() ? "" : ", ") + part;
    }
    // An unset optional equals no string, so declared needs no check first. A declared x11 or
    // wayland wins whatever the display variables say.
    if (declared == "x11") {
        return "X11";
    }
    if (declared == "wayland") {
        return "Wayland";
    }
    // "tty" or unset (a session started by hand): the displays tell.
    if (wayland) {
        return "Wayland";
    }
    // Reached only without WAYLAND_DISPLAY. In the other order a Wayland session with XWayland
    // would pass for X11, as both variables are set there.
    if (display) {
        return "X11";
    }
    return {};
}

std::vector<FnKeyboard> findFnKeyboards(const EvdevFnKeyWatcher::Paths& paths) {
    std::vector<FnKeyboard> keyboards;
    std::ifstream file(paths.devicesFile);
    if (!file) {
        return keyboards;
    }
    std::ostringstream text;
    text << file.rdbuf();
    for (const InputDevice& device : parseInputDevices(text.str())) {
        const std::optional<std::string> handler = device.eventHandler();
        if (!device.hasKey(EvdevFnKeyWatcher::keyFn) || !handler) {
            continue;
        }
        FnKeyboard keyboard;
        keyboard.name = device.name;
        keyboard.device = (paths.deviceDirectory / *handler).string();
        // Opening the node is the test itself, so permission bits and access lists both count.
        // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY keeps the device
        // from becoming the controlling terminal.
        const int fd = ::open(keyboard.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            ::close(fd);
            keyboard.readable = true;
        } else {
            // errno still belongs to the failed open; a call put in between could overwrite it.
            keyboard.problem = EvdevFnKeyWatcher::describeOpenFailure(keyboard.device, errno);
        }
        keyboards.push_back(std::move(keyboard));
    }
    return keyboards;
}

TrayHostStatus probeTrayHost(X11Connection* x11) {
    TrayHostStatus status;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() != nullptr) {
        const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
        const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(watcherName);
        if (registered.isValid() && registered.value()) {
            // A watcher without a host shows nothing; Qt asks the same property.
            QDBusInterface watcher(watcherName, QStringLiteral("/StatusNotifierWatcher"), watcherName, bus);
            watcher.setTimeout(busTimeoutMilliseconds);
            const QVariant hostRegistered = watcher.property("IsStatusNotifierHostRegistered");
            // A failed property read gives an invalid variant, which sets the flag to true; only a
            // valid answer of false leaves it unset.
            status.statusNotifierWatcher = !hostRegistered.isValid() || hostRegistered.toBool();
        }
    }
    if (x11 != nullptr) {
        // Tray selections are named per screen: display ":0.1" asks for "_NET_SYSTEM_TRAY_S1".
        // This runs whether or not the bus answered, so both flags can be set.
        status.xembedTray =
            hasSelectionOwner(*x11, "_NET_SYSTEM_TRAY_S" + std::to_string(screenOf(x11->displayName())));
    }
    return status;
}

HotkeyReport hotkeyReportOf(const X11HotkeyController* controller) {
    HotkeyReport report;
    if (controller == nullptr) {
        report.problem = "ホットキーはまだ準備されていません";
        return report;
    }
    report.source = HotkeyReport::Source::thisProcess;
    for (const X11HotkeyController::Registration& registration : controller->registrationReport()) {
        report.registrations.push_back({registration.name, registration.status, registration.detail});
    }
    return report;
}

HotkeyReport askRunningInstance(const std::filesystem::path& folder) {
    const ToggleProtocol::HotkeyReportResult answer = ToggleProtocol::requestHotkeyReport(folder);
    HotkeyReport report;
    // Only a delivered answer fills the registrations and the key access. No instance is a state
    // of its own without a problem text; a rejected or failed request leaves the source at its
    // default and says why in problem.
    switch (answer.status) {
    case ToggleProtocol::SendResult::Status::delivered:
        report.source = HotkeyReport::Source::runningInstance;
        report.registrations = answer.registrations;
        report.keyAccess = answer.keyAccess;
        break;
    case ToggleProtocol::SendResult::Status::noInstance:
        report.source = HotkeyReport::Source::noInstance;
        break;
    case ToggleProtocol::SendResult::Status::rejected:
        report.problem = "起動中のSorvaneが答えませんでした: " + answer.detail;
        break;
    case ToggleProtocol::SendResult::Status::failed:
        report.problem = answer.detail;
        break;
    }
    return report;
}

TranscriptionFacts gatherTranscriptionFacts(const Settings& settings, const APIKeyStore& keys) {
    TranscriptionFacts facts;
    // Read outside the try block, so the format is known even when the server settings cannot be
    // used; addTranscriptionLines prints it in both cases.
    facts.uploadFormat = TranscriptionSettings::readUploadFormat(settings);
    try {
        facts.configuration = TranscriptionSettings::read(settings);
    } catch (const std::exception& error) {
        facts.problem = error.what();
        return facts;
    }
    const TranscriptionConfiguration& configuration = *facts.configuration;
    // The key store is not asked about a server that sends no key. False therefore means either
    // not needed or not stored, and readers have to look at sendsAPIKey as well.
    facts.serverKeyStored =
        configuration.server.sendsAPIKey && keys.hasAPIKey(configuration.server.keyOrigin);
    facts.fallbackKeyStored = configuration.fallback && configuration.fallback->sendsAPIKey &&
                              keys.hasAPIKey(configuration.fallback->keyOrigin);
    return facts;
}

DiagnosticsReport makeDiagnosticsReport(const APIKeyStore& keys, const Settings& settings,
                                        AccessibilityTrust& accessibility, MicrophonePermission& microphone,
                                        X11Connection* x11, HotkeyReport hotkeys,
                                        std::optional<WaylandOffers> wayland) {
    DiagnosticsReport report;
    report.snapshot = makeDiagnosticSnapshot(keys, accessibility, microphone, DebugLog::fileURL());
    // This has to come after the snapshot, whose own answer it replaces, and before hotkeys is
    // moved from below. A state such as "pending" or "refused" counts as not trusted.
    if (hotkeys.keyAccess) {
        // What the running instance has counts, not what a new process could ask for.
        report.snapshot.isAccessibilityTrusted = hotkeys.keyAccess->state == "ready";
    }
    report.facts = gatherLinuxFacts(x11, std::move(hotkeys), std::move(wayland));
    report.facts.secretsFileNotice = keys.secretsFileNotice();
    report.facts.historyLimit = LocalRecordingHistory::limit(settings);
    report.facts.transcription = gatherTranscriptionFacts(settings, keys);
    if (report.facts.transcription->configuration) {
        // The key that counts is the one the configured server takes, or none.
        const TranscriptionServer& server = report.facts.transcription->configuration->server;
        // A server without a key passes, and one that takes a key of its own fails when that key
        // is not stored, even if a Groq key is. With unusable settings the snapshot's first answer
        // stands.
        report.snapshot.hasGroqAPIKey = !server.sendsAPIKey || report.facts.transcription->serverKeyStored;
    }
    return report;
}

namespace {

void gatherKeptRecordings(LinuxFacts& facts) {
    const HistoryStore store(HistoryStore::defaultFolder());
    facts.historyFolder = store.folder();
    std::vector<HistoryEntry> entries;
    try {
        entries = store.entries();
    } catch (const std::exception&) {
        entries.clear(); // an unreadable history shows as empty
    }
    facts.historyEntries = entries.size();
    // A recording whose size cannot be read, for example because the file is gone, is left out.
    // Its history entry still counts in historyEntries.
    auto add = [&facts](const std::filesystem::path& file, std::int64_t milliseconds) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        if (!error) {
            facts.keptRecordings.push_back({file, milliseconds, size});
        }
    };
    for (const HistoryEntry& entry : entries) {
        if (!entry.audioFile.empty()) {
            add(store.audioPath(entry), entry.timeMilliseconds);
        }
    }
    // Kept before there was a history, and not filed into it yet.
    std::error_code error;
    // A folder that does not exist sets error and ends the loop before its first step, as a
    // failing increment ends it later. The lambda above has an error of its own, so a file that
    // fails there does not stop the walk.
    for (std::filesystem::directory_iterator it(LocalRecordingHistory::oldKeptRecordingsFolder(), error), end;
         !error && it != end; it.increment(error)) {
        struct stat status {};
        // One stat call supplies both the file type and the time. Seconds and nanoseconds become
        // milliseconds: 1700000000 s and 250000000 ns give 1700000000250. The cast precedes the
        // multiplication so that a narrow time_t cannot overflow.
        if (isRecordingFileName(it->path()) && ::stat(it->path().c_str(), &status) == 0 &&
            S_ISREG(status.st_mode)) {
            add(it->path(),
                static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000);
        }
    }
    // The two sources were appended one after the other, so the newest-first order is made only
    // here. Of two recordings with the same time, the one from the history stays ahead.
    std::stable_sort(facts.keptRecordings.begin(), facts.keptRecordings.end(),
                     [](const LinuxFacts::KeptRecording& a, const LinuxFacts::KeptRecording& b) {
                         return a.timeMilliseconds > b.timeMilliseconds;
                     });
}

/// The desktop's own shortcut for this installation's `sorvane toggle`, read only.
std::optional<LinuxFacts::DesktopShortcut> findDesktopShortcut() {
    // Unlike processEnvironment, this passes on a variable set to an empty string as an empty
    // string, not as nullopt.
    const auto environment = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::filesystem::path executable = AutostartEntry::installedExecutable();
    std::string command;
    try {
        command = ToggleShortcut::toggleCommand(executable);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    switch (ToggleShortcut::detectDesktop(environment)) {
    case ToggleShortcut::Desktop::gnome:
        if (std::string binding = ToggleShortcut::gnomeBindingFor(command); !binding.empty()) {
            return LinuxFacts::DesktopShortcut{"GNOME", std::move(binding)};
        }
        break;
    case ToggleShortcut::Desktop::kde:
        // Reaching the KDE service or reading its keys may throw. That is logged and ends as no
        // shortcut, so the rest of the report is still gathered.
        try {
            const auto accel = ToggleShortcut::connectToKGlobalAccel();
            const std::vector<std::string> keys = ToggleShortcut::kdeKeysFor(
                executable, ToggleShortcut::kdeApplicationsFolder(environment), *accel);
            if (!keys.empty()) {
                std::string text;
                for (const std::string& key : keys) {
                    text += (text.empty() ? "" : ", ") + key;
                }
                return LinuxFacts::DesktopShortcut{"KDE Plasma", text};
            }
        } catch (const std::exception& error) {
            DebugLog::write(std::string("diagnostics: KDE's shortcuts could not be read: ") + error.what());
        }
        break;
    case ToggleShortcut::Desktop::sway:
    case ToggleShortcut::Desktop::other:
        break;
    }
    return std::nullopt;
}

} // namespace

LinuxFacts gatherLinuxFacts(X11Connection* x11, HotkeyReport hotkeys, std::optional<WaylandOffers> wayland) {
    LinuxFacts facts;
    facts.sessionType = detectSessionType(processEnvironment, facts.sessionDetail);
    // hasXTest is asked only when the null and broken tests have passed, so x11 may be null.
    facts.x11Connected = x11 != nullptr && !x11->isBroken();
    facts.xtestAvailable = facts.x11Connected && x11->hasXTest();
    facts.wayland = std::move(wayland);
    facts.sound = probeSoundServer();
    facts.trayHost = probeTrayHost(x11);
    facts.fnKeyboards = findFnKeyboards();
    facts.hotkeys = std::move(hotkeys);
    // Tests the field because the parameter has been moved from. addWaylandLines, which prints the
    // shortcut, runs only in this case too.
    if (facts.wayland) {
        facts.desktopShortcut = findDesktopShortcut();
    }
    gatherKeptRecordings(facts);
    return facts;
}

} // namespace sorvane
