#include "platform/linux/session/DesktopSession.h"

#include "app/ActiveWindowPaste.h"
#include "app/DebugLog.h"
#include "app/GroqConfiguration.h"
#include "app/HotkeySettings.h"
#include "app/Paths.h"
#include "app/TranscriptionConfiguration.h"
#include "core/audio/AudioActivityAnalyzer.h"
#include "core/net/CurlHTTPClient.h"
#include "core/net/URLOrigin.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
#include "core/util/Text.h"
#include "platform/linux/delivery/DesktopTextDelivery.h"
#include "platform/linux/desktop/AutostartEntry.h"
#include "platform/linux/diagnostics/DiagnosticsProbe.h"
#include "platform/linux/dialogs/QtAppDialogs.h"
#include "platform/linux/dialogs/QtUserPrompt.h"
#include "platform/linux/evdev/EvdevFnKeyWatcher.h"
#include "platform/linux/ipc/CheckedSingleInstance.h"
#include "platform/linux/keyring/StandardAPIKeyStore.h"
#include "platform/linux/media/MprisYouTubePauseController.h"
#include "platform/linux/media/PulseOutputMute.h"
#include "platform/linux/media/QtMediaPlayers.h"
#include "platform/linux/notifications/DBusFailureNotifications.h"
#include "platform/linux/overlay/ActiveWindowFrame.h"
#include "platform/linux/overlay/QtOverlayWindowController.h"
#include "platform/linux/popup/QtTranscriptPopupController.h"
#include "platform/linux/popup/X11PanelHints.h"
#include "platform/linux/portal/PortalAndX11HotkeyController.h"
#include "platform/linux/preferences/InputMethodTriggers.h"
#include "platform/linux/preferences/SettingsWindowOpener.h"
#include "platform/linux/pulse/PulseMicrophonePermission.h"
#include "platform/linux/qt/QtBackgroundExecutor.h"
#include "platform/linux/qt/QtClipboardClient.h"
#include "platform/linux/qt/QtFileDescriptorWatcher.h"
#include "platform/linux/qt/QtMainLoop.h"
#include "platform/linux/qt/QtPasteTimingClient.h"
#include "platform/linux/qt/QtWorkspace.h"
#include "platform/linux/recorder/RecorderController.h"
#include "platform/linux/session/WaylandServices.h"
#include "platform/linux/settings/IniSettingsFile.h"
#include "platform/linux/tray/TrayStatusMenuController.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/ForeignToplevelFocus.h"
#include "platform/linux/x11/EwmhApplicationFocus.h"
#include "platform/linux/x11/X11AccessibilityTrust.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Error.h"
#include "platform/linux/x11/X11HotkeyController.h"
#include "platform/linux/x11/X11KeyboardClient.h"
#include "platform/linux/x11/X11Keymap.h"
#include "platform/linux/x11/X11SelectionOwner.h"
#include "platform/linux/x11/X11WindowProperties.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <X11/keysym.h>
#include <chrono>
#include <cmath>

namespace sorvane {

namespace {

/// The WM_CLASS class of this program's windows (Qt derives it from the application name): the
/// focus logic treats windows of this class as the program itself.
constexpr const char* ownWindowClass = "Sorvane";

} // namespace

DesktopSession makeDesktopSession(QApplication& application, std::shared_ptr<X11Connection> connection,
                                  bool waylandSession) {
    DesktopSession session;
    session.connection = connection;
    session.mainLoop = std::make_shared<QtMainLoop>(&application);
    session.executor = std::make_shared<QtBackgroundExecutor>(session.mainLoop);
    session.watcher = std::make_shared<QtFileDescriptorWatcher>();
    connection->watch(*session.watcher);
    connection->setConnectionLostHandler([loop = std::weak_ptr<QtMainLoop>(session.mainLoop)] {
        DebugLog::write("X server connection lost; quitting");
        if (auto mainLoop = loop.lock()) {
            mainLoop->quit();
        }
    });

    const std::shared_ptr<QtMainLoop> mainLoop = session.mainLoop;
    const std::shared_ptr<QtFileDescriptorWatcher> watcher = session.watcher;
    std::shared_ptr<Settings> settings =
        std::make_shared<IniSettingsFile>(IniSettingsFile::standardFileURL());

    std::shared_ptr<WaylandServices> wayland;
    if (waylandSession) {
        wayland = makeWaylandServices(settings, *watcher, ownWindowClass);
    }
    session.wayland = wayland;

    AppEnvironment& env = session.environment;
    env.mainLoop = mainLoop;
    env.backgroundExecutor = session.executor;
    // The format is read at every start, so a changed upload-format applies to the next recording.
    env.recorder = std::make_shared<RecorderController>(
        [settings] { return TranscriptionSettings::uploadFormat(*settings); });
    env.overlay = std::make_shared<QtOverlayWindowController>(
        mainLoop, [connection] { return activeWindowFrame(*connection); });
    auto textDelivery = std::make_shared<DesktopTextDelivery>(connection, mainLoop, settings, wayland);
    if (!wayland) {
        DebugLog::write("session x11 " + textDelivery->describeMechanisms());
    }
    env.transcriptPopup = std::make_shared<QtTranscriptPopupController>(
        mainLoop, [mainLoop](std::function<void()> action) { mainLoop->runGated(std::move(action)); },
        // "貼り付け": the text again on the clipboard, and the paste keys into whatever window is
        // active now (its terminal rules and the wait for held modifiers included).
        [textDelivery](const std::string& text) { pasteIntoActiveWindow(*textDelivery, text, true); },
        [] { return popup::activeWindowFrame(); });
    if (!wayland) {
        env.applicationFocus =
            std::make_shared<EwmhApplicationFocus>(connection, std::string(ownWindowClass));
        env.accessibility = std::make_shared<X11AccessibilityTrust>(connection);
    } else {
        env.applicationFocus = wayland->focus ? std::shared_ptr<ApplicationFocus>(wayland->focus)
                                              : std::make_shared<NoApplicationFocus>(ownWindowClass);
        env.accessibility = std::make_shared<WaylandAccessibilityTrust>(wayland);
    }
    env.textDelivery = textDelivery;
    session.media = std::make_shared<MprisYouTubePauseController>(
        std::make_shared<QtMediaPlayers>(), std::make_shared<PulseOutputMute>(), settings);
    env.youTubePauseController = session.media;
    env.settings = settings;
    env.workspace = std::make_shared<QtWorkspace>();
    env.history = std::make_shared<LocalRecordingHistory>(settings);
    env.notifications = std::make_shared<DBusFailureNotifications>(
        [mainLoop](std::function<void()> action) { mainLoop->runGated(std::move(action)); });
    env.microphonePermission = std::make_shared<PulseMicrophonePermission>();
    // The hotkey controller, once the launch has made it: the diagnostics report its grabs.
    auto hotkeys = std::make_shared<std::weak_ptr<X11HotkeyController>>();
    // The GlobalShortcuts portal's binding, once asked for (an empty name until then).
    auto portalBinding = std::make_shared<ToggleProtocol::HotkeyRegistration>();
    const auto instanceHotkeys = [hotkeys, portalBinding] {
        const std::shared_ptr<X11HotkeyController> controller = hotkeys->lock();
        HotkeyReport report = hotkeyReportOf(controller.get());
        if (!portalBinding->name.empty()) {
            report.registrations.push_back(*portalBinding);
        }
        return report;
    };
    auto singleInstance = std::make_shared<CheckedSingleInstance>();
    // `sorvane diagnose` asks the running instance which keys it holds; answered on the main thread.
    // With it, in a Wayland session, whether the paste keys can be sent (the desktop's consent).
    singleInstance->setHotkeyReportHandler([loop = std::weak_ptr<QtMainLoop>(mainLoop), instanceHotkeys,
                                            weakWayland = std::weak_ptr<WaylandServices>(wayland)](
                                               UnixSocketSingleInstance::HotkeyReportReply reply) {
        if (const auto alive = loop.lock()) {
            alive->post([instanceHotkeys, weakWayland, reply = std::move(reply)] {
                std::optional<ToggleProtocol::KeyAccessReport> keyAccess;
                if (const std::shared_ptr<WaylandServices> services = weakWayland.lock()) {
                    keyAccess = keyAccessReportOf(services->keyAccess());
                }
                reply(instanceHotkeys().registrations, std::move(keyAccess));
            });
        }
    });
    env.singleInstance = singleInstance;
    env.dialogs = std::make_shared<QtAppDialogs>(
        QtAppDialogs::Services{
            mainLoop, settings, env.workspace, std::make_shared<QtUserPrompt>(env.applicationFocus),
            [connection, settings, accessibility = env.accessibility, microphone = env.microphonePermission,
             instanceHotkeys, wayland] {
                HotkeyReport hotkeyReport = instanceHotkeys();
                if (wayland) {
                    hotkeyReport.keyAccess = keyAccessReportOf(wayland->keyAccess());
                }
                return makeDiagnosticsReport(standardAPIKeyStore(), *settings, *accessibility, *microphone,
                                             connection.get(), std::move(hotkeyReport),
                                             wayland ? std::optional<WaylandOffers>(wayland->offers)
                                                     : std::nullopt);
            }},
        standardAPIKeyStore());
    // The settings window ("設定…" in the menu, `sorvane settings`): every change is written at
    // once and the keys are grabbed anew; the rest is read where it is used.
    SettingsWindowServices windowServices;
    windowServices.settings = settings;
    windowServices.settingsFile = IniSettingsFile::standardFileURL();
    windowServices.configFolder = Paths::configFolder();
    windowServices.rebindKey = [hotkeys](HotkeySettings::Action action, const HotkeyChord& chord) {
        const std::shared_ptr<X11HotkeyController> controller = hotkeys->lock();
        return controller ? controller->rebind(action, chord) : 0; // before the launch: read at it
    };
    windowServices.isKnownKeyName = X11HotkeyController::isKnownKeyName;
    windowServices.keyNameOfKeycode = [hotkeys](std::uint32_t keycode) -> std::string {
        const std::shared_ptr<X11HotkeyController> controller = hotkeys->lock();
        if (!controller || keycode > 255) {
            return {};
        }
        return controller->keyNameOfKeycode(static_cast<xcb_keycode_t>(keycode));
    };
    windowServices.listWindows = [connection] {
        std::vector<TopLevelWindow> windows;
        for (const xcb_window_t window : clientWindows(*connection)) {
            windows.push_back({windowClass(*connection, window).className.value_or(""),
                               windowTitle(*connection, window).value_or("")});
        }
        return windows;
    };
    windowServices.inputMethodTriggers = inputMethodTriggers;
    windowServices.openFile = [](const std::filesystem::path& file) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    };
    windowServices.setAPIKey = [mainLoop, dialogs = env.dialogs] {
        mainLoop->runGated([dialogs] { dialogs->showGroqAPIKeySetupDialog(false); });
    };
    auto windowAutostart = std::make_shared<AutostartEntry>(AutostartEntry::standardFileURL(),
                                                            AutostartEntry::installedExecutable());
    windowServices.startAtLoginEnabled = [windowAutostart] { return windowAutostart->isEnabled(); };
    windowServices.setStartAtLogin = [windowAutostart](bool enabled) {
        windowAutostart->setEnabled(enabled);
    };
    windowServices.waylandSession = waylandSession;
    auto settingsWindow = std::make_shared<SettingsWindowOpener>(std::move(windowServices));
    singleInstance->setOpenSettingsHandler([loop = std::weak_ptr<QtMainLoop>(mainLoop), settingsWindow] {
        if (const auto alive = loop.lock()) {
            alive->post([settingsWindow] { settingsWindow->open(); });
        }
    });
    env.makeStatusMenu =
        [mainLoop, settingsWindow](StatusMenuActions actions) -> std::shared_ptr<StatusMenuController> {
        auto autostart = std::make_shared<AutostartEntry>(AutostartEntry::standardFileURL(),
                                                          AutostartEntry::installedExecutable());
        return std::make_shared<TrayStatusMenuController>(
            std::move(actions),
            [mainLoop](std::function<void()> action) { mainLoop->runGated(std::move(action)); },
            [mainLoop] { mainLoop->quit(); },
            StartAtLoginActions{[autostart] { return autostart->isEnabled(); },
                                [autostart](bool enabled) { autostart->setEnabled(enabled); }},
            [settingsWindow] { settingsWindow->open(); });
    };
    const bool portalShortcuts = wayland && wayland->choices.globalShortcuts;
    env.makeHotkeyController =
        [connection, mainLoop, watcher, hotkeys, portalShortcuts, portalBinding,
         settings](HotkeyPressedCallback onPressed) -> std::shared_ptr<HotkeyController> {
        X11HotkeyController::Options options;
        // The keys the user chose in settings.ini (the defaults where none is set).
        options.chordFor = [settings](HotkeySettings::Action action) {
            bool invalid = false;
            HotkeyChord chord =
                HotkeySettings::chord(*settings, action, &invalid, X11HotkeyController::isKnownKeyName);
            if (invalid) {
                DebugLog::write(std::string("settings ") + HotkeySettings::definition(action).settingKey +
                                " is not a key; using " + chord.text());
            }
            return chord;
        };
        auto controller = std::make_shared<X11HotkeyController>(
            connection, onPressed, [mainLoop] { return mainLoop->now(); },
            std::make_unique<EvdevFnKeyWatcher>(*watcher), std::move(options));
        *hotkeys = controller;
        if (portalShortcuts) {
            return std::make_shared<PortalAndX11HotkeyController>(controller, std::move(onPressed),
                                                                  portalBinding);
        }
        return controller;
    };
    env.makeTranscriptionProvider =
        [settings](const std::string& apiKey) -> std::unique_ptr<TranscriptionProvider> {
        return makeTranscriptionProvider(TranscriptionSettings::read(*settings),
                                         apiKey.empty() ? std::nullopt : std::optional<std::string>(apiKey),
                                         standardTranscriptionServices());
    };
    env.analyzeAudio = [](const std::filesystem::path& file) {
        return AudioActivityAnalyzer().analyze(file);
    };
    env.chatCleanupServices = [settings] { return standardChatCleanupServices(*settings); };
    // The key stored for the configured server, never another's.
    env.loadAPIKey = [settings]() -> std::optional<std::string> {
        std::optional<std::string> keyOrigin;
        try {
            keyOrigin = TranscriptionSettings::read(*settings).server.keyOrigin;
        } catch (const std::exception&) {
            keyOrigin.reset(); // the provider is not built then, and its error is what is logged
        }
        return standardAPIKeyStore().loadAPIKey(keyOrigin);
    };
    env.prepareTranscription = [settings, executor = env.backgroundExecutor] {
        std::string url;
        try {
            url = TranscriptionSettings::read(*settings).server.url;
        } catch (const std::exception&) {
            return; // the processing reports the setting
        }
        executor->run([url]() -> BackgroundExecutor::Continuation {
            const auto begin = std::chrono::steady_clock::now();
            standardTranscriptionConnection()->warmUp(url);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
            DebugLog::write(text::format("transcription warm-up end url=%s elapsed=%.3fs",
                                         redactedURL(url).c_str(), elapsed.count()));
            return [] {};
        });
    };
    env.transcriptionTakesAPIKey = [settings] {
        try {
            return TranscriptionSettings::read(*settings).server.sendsAPIKey;
        } catch (const std::exception&) {
            return true;
        }
    };
    env.makeSessionID = [] { return UUID::random(); };
    return session;
}

} // namespace sorvane
