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
#include "platform/linux/session/XWaylandClipboardClient.h"
#include "platform/linux/settings/IniSettingsFile.h"
#include "platform/linux/tray/TrayStatusMenuController.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/ForeignToplevelFocus.h"
#include "platform/linux/x11/ClipboardWatchers.h"
#include "platform/linux/x11/EwmhApplicationFocus.h"
#include "platform/linux/x11/X11AccessibilityTrust.h"
#include "platform/linux/x11/X11ClipboardRestore.h"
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
constexpr const char* terminalClassesSettingKey = "terminal-window-classes";
constexpr const char* restoreClipboardSettingKey = "restore-clipboard";

X11KeyboardClient::Options keyboardOptions(const Settings& settings) {
    X11KeyboardClient::Options options;
    if (const std::optional<std::string> configured = settings.stringValue(terminalClassesSettingKey)) {
        options.terminalWindowClasses = parseTerminalWindowClasses(*configured);
    }
    return options;
}

/// CLIPBOARD held on the backends' own X connection, the one the paste keys go out on; when the
/// window pastes with Shift+Insert (xterm, gvim, mlterm, Emacs: some insert the PRIMARY
/// selection), PRIMARY holds the text as well. On an X11 session the paste is confirmed by the
/// request of the window's own client for the text.
class X11ClipboardClient final : public ClipboardClient {
public:
    X11ClipboardClient(std::shared_ptr<X11Connection> connection, std::shared_ptr<X11SelectionOwner> owner,
                       std::shared_ptr<QtMainLoop> mainLoop, std::vector<std::string> terminalClasses,
                       std::shared_ptr<ClipboardWatchers> watchers,
                       std::unique_ptr<X11ClipboardRestore> restore = nullptr)
        : watchers_(std::move(watchers)), connection_(std::move(connection)), owner_(std::move(owner)),
          mainLoop_(std::move(mainLoop)), terminalClasses_(std::move(terminalClasses)),
          restore_(std::move(restore)) {}

    std::optional<std::string> readString() override {
        if (std::optional<std::string> own = owner_->text()) {
            return own; // asking Qt would ask this very process, on a connection it does not serve
        }
        return QtClipboardClient().readString();
    }
    void writeString(const std::string& text) override {
        target_ = activeWindow(*connection_);
        if (restore_) {
            restore_->save();
        }
        // Given back after the paste, the text is marked so clipboard managers keep no copy.
        owner_->own(text, restore_ != nullptr);
        const PasteChord chord = pasteChordForWindow(*connection_, target_, terminalClasses_);
        if (chord.shortcut == PasteShortcut::shiftInsert) {
            owner_->ownPrimary();
        }
        if (target_) {
            // A program that watches the clipboard (GNOME Terminal enables its paste action only
            // once it knows the new content's formats) asks for them at once: a paste key that
            // came before its answer would be ignored. Wait briefly for that question, unless the
            // program was seen not to ask.
            program_ = chord.windowClass.value_or("");
            if (watchers_->shouldWait(program_)) {
                waitFor([this, target = *target_] { return owner_->askedByClientOf(target); },
                        watchers_->knownToAsk(program_) ? knownWatcherWaitSeconds : watcherWaitSeconds);
                askedBeforeChord_ = owner_->askedByClientOf(*target_);
                watchers_->learnBeforeChord(program_, askedBeforeChord_);
            }
            requestsBeforeChord_ = owner_->requestsFromClientOf(*target_);
        }
    }
    PasteReceipt waitUntilTaken(double limitSeconds) override {
        if (!target_) {
            return PasteReceipt::unknown;
        }
        const xcb_window_t target = *target_;
        // A clipboard manager that takes the selection over answers the window itself.
        const auto takenOrGone = [this, target] {
            return owner_->handedOverToClientOf(target) || !owner_->text();
        };
        waitFor(takenOrGone, limitSeconds);
        if (!owner_->handedOverToClientOf(target) && owner_->text()) {
            // The window may be pasting, slowly: it asked something after the chord (the formats,
            // before the text), or an input method holds the keys a while before the window gets
            // them (fcitx5 and ibus answer each key over D-Bus). Another chord now could paste
            // twice; it gets longer to ask for the text.
            const bool askedAfterChord =
                owner_->requestsFromClientOf(target) > requestsBeforeChord_ + (askedBeforeChord_ ? 0 : 1);
            if (askedAfterChord || inputMethodServes(*connection_)) {
                DebugLog::write(
                    std::string("paste pending: ") +
                    (askedAfterChord ? "the window asked after the chord" : "an input method runs") +
                    "; waiting longer for the text");
                waitFor(takenOrGone, pendingPasteExtraSeconds);
            }
        }
        requestsBeforeChord_ = owner_->requestsFromClientOf(target);
        const bool taken = owner_->handedOverToClientOf(target);
        if (taken) {
            takenAt_ = std::chrono::steady_clock::now();
            handOversWhenTaken_ = owner_->handOvers().size();
        }
        if (taken && ++waits_ > 1) {
            watchers_->learnTakenOnRetry(program_);
        } else if (!taken) {
            ++waits_;
        }
        if (!taken && !owner_->text()) {
            // Another program holds the text now and answers for it: whether the window took it
            // cannot be known, and a second chord could paste it twice.
            DebugLog::write("paste unconfirmed: another program took the clipboard over");
            return PasteReceipt::unknown;
        }
        if (!taken && !askedBeforeChord_ && owner_->askedByClientOf(target)) {
            // It asked for the formats only after the chord, which it ignored for want of them.
            askedBeforeChord_ = true;
            watchers_->learnTakenOnRetry(program_);
            DebugLog::write("paste not taken: the window asked for the clipboard's formats only after the "
                            "chord; the chord is sent again");
            return PasteReceipt::readyTooLate;
        }
        DebugLog::write(std::string("paste ") + (taken ? "taken" : "not taken") +
                        " requests=" + std::to_string(owner_->handOvers().size()));
        return taken ? PasteReceipt::taken : PasteReceipt::notTaken;
    }
    void pasteEnded() override {
        if (!restore_) {
            return;
        }
        const bool confirmed = target_ && owner_->handedOverToClientOf(*target_);
        if (confirmed) {
            waitUntilReadingStops();
        }
        restore_->restore(confirmed, takenAt_);
    }

private:
    /// How long the window must have read nothing before the clipboard is given back: a program
    /// may read the text again right after its paste (some ask twice), and must get it again.
    static constexpr double readingStoppedSeconds = 0.04;
    /// The longest wait for that pause.
    static constexpr double readingStoppedLimitSeconds = 1.0;

    /// Waits, answering requests, until the text was last read `readingStoppedSeconds` ago. After
    /// Return (which waits longer than that) it normally returns at once.
    void waitUntilReadingStops() {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::size_t seen = owner_->handOvers().size();
        if (seen != handOversWhenTaken_) {
            takenAt_ = start; // read again since the confirmation, at some moment: count from now
        }
        for (;;) {
            const double quiet = std::chrono::duration<double>(Clock::now() - takenAt_).count();
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            if (quiet >= readingStoppedSeconds || waited >= readingStoppedLimitSeconds || !owner_->text()) {
                return;
            }
            waitFor([&] { return owner_->handOvers().size() != seen || !owner_->text(); },
                    readingStoppedSeconds - quiet);
            if (owner_->handOvers().size() != seen) {
                seen = owner_->handOvers().size();
                takenAt_ = Clock::now();
            }
        }
    }

    /// The longest wait for a program watching the clipboard to ask for the new content's formats.
    static constexpr double watcherWaitSeconds = 0.1;
    /// The same for a program seen to ask: the wait ends with its question, so a longer bound
    /// costs nothing and covers a busy moment.
    static constexpr double knownWatcherWaitSeconds = 0.5;
    /// The further wait for a window that asked after the chord but not yet for the text.
    static constexpr double pendingPasteExtraSeconds = 3.0;

    /// Runs the event loop (the requests are answered on it; the orchestration's own tasks wait)
    /// until `done` holds, at most `limitSeconds`.
    void waitFor(const std::function<bool()>& done, double limitSeconds) {
        connection_->dispatchPending();
        if (done()) {
            return;
        }
        const QtMainLoop::Deferral deferral(*mainLoop_);
        QEventLoop wait;
        owner_->setHandOverHandler([&] {
            if (done()) {
                wait.quit();
            }
        });
        QTimer poll; // a selection lost to another program comes as no request
        QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
            if (done()) {
                wait.quit();
            }
        });
        poll.start(20);
        QTimer::singleShot(static_cast<int>(std::ceil(limitSeconds * 1000.0)), Qt::PreciseTimer, &wait,
                           &QEventLoop::quit);
        wait.exec(QEventLoop::ExcludeUserInputEvents);
        owner_->setHandOverHandler({});
    }

    std::shared_ptr<ClipboardWatchers> watchers_;
    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<X11SelectionOwner> owner_;
    std::shared_ptr<QtMainLoop> mainLoop_;
    std::vector<std::string> terminalClasses_;
    std::optional<xcb_window_t> target_;
    std::string program_;
    bool askedBeforeChord_ = true; // no wait, no late question to look for
    std::size_t requestsBeforeChord_ = 0;
    int waits_ = 0;
    std::unique_ptr<X11ClipboardRestore> restore_;
    std::chrono::steady_clock::time_point takenAt_;
    std::size_t handOversWhenTaken_ = 0;
};

/// The keys of a Wayland mechanism whose sends may turn the event loop (the RemoteDesktop portal
/// waits for its replies and pauses that way, so the clipboard's requests are answered meanwhile):
/// the orchestration's own tasks wait until the keys are out.
class EventLoopKeyboardClient final : public KeyboardClient {
public:
    EventLoopKeyboardClient(std::unique_ptr<KeyboardClient> keys, std::shared_ptr<QtMainLoop> mainLoop)
        : keys_(std::move(keys)), mainLoop_(std::move(mainLoop)) {}
    void sendPaste() override {
        const QtMainLoop::Deferral deferral(*mainLoop_);
        keys_->sendPaste();
    }
    void sendEnter() override {
        const QtMainLoop::Deferral deferral(*mainLoop_);
        keys_->sendEnter();
    }
    bool switchToNextPasteChord() override { return keys_->switchToNextPasteChord(); }
    bool canPaste() override { return keys_->canPaste(); }
    std::optional<bool> targetIsTerminal() override { return keys_->targetIsTerminal(); }

private:
    std::unique_ptr<KeyboardClient> keys_;
    std::shared_ptr<QtMainLoop> mainLoop_;
};

/// Hands the text to the focused window. On an X11 desktop: the clipboard on the backends' X
/// connection, keys through XTest, and the wait before Return on the event loop. In a Wayland
/// session the keys go through the mechanism chosen for it, and the clipboard through the
/// compositor's clipboard control where it offers one, else through XWayland.
class DesktopTextDelivery final : public TextDelivery {
public:
    DesktopTextDelivery(std::shared_ptr<X11Connection> connection, std::shared_ptr<QtMainLoop> mainLoop,
                        std::shared_ptr<Settings> settings, std::shared_ptr<WaylandServices> wayland)
        : connection_(std::move(connection)), mainLoop_(std::move(mainLoop)), settings_(std::move(settings)),
          wayland_(std::move(wayland)), owner_(std::make_shared<X11SelectionOwner>(connection_)) {}

    std::unique_ptr<ClipboardClient> makeClipboardClient() override {
        if (wayland_ && wayland_->clipboard) {
            // xterm pastes the PRIMARY selection (Shift+Insert): it gets the text as well.
            const bool primary =
                wayland_->pasteShortcutForFrontWindow(keyboardOptions(*settings_).terminalWindowClasses) ==
                PasteShortcut::shiftInsert;
            return wayland_->clipboard->makeClipboardClient(
                [] { return QtClipboardClient().readString(); }, primary,
                settings_->boolValue(restoreClipboardSettingKey).value_or(false));
        }
        if (wayland_) {
            // Through XWayland every request comes from the compositor's bridge: the write waits
            // until the bridge has taken note of the new text.
            const bool primary =
                wayland_->pasteShortcutForFrontWindow(keyboardOptions(*settings_).terminalWindowClasses) ==
                PasteShortcut::shiftInsert;
            return std::make_unique<XWaylandClipboardClient>(connection_, owner_, mainLoop_, primary);
        }
        return std::make_unique<X11ClipboardClient>(
            connection_, owner_, mainLoop_, keyboardOptions(*settings_).terminalWindowClasses, watchers_,
            settings_->boolValue(restoreClipboardSettingKey).value_or(false)
                ? std::make_unique<X11ClipboardRestore>(connection_, owner_)
                : nullptr);
    }
    std::unique_ptr<KeyboardClient> makeKeyboardClient() override {
        if (wayland_) {
            return std::make_unique<EventLoopKeyboardClient>(
                wayland_->makeKeyboardClient(keyboardOptions(*settings_).terminalWindowClasses, letterV()),
                mainLoop_);
        }
        X11KeyboardClient::Options options = keyboardOptions(*settings_);
        options.beforeChord = [owner = owner_](PasteShortcut shortcut) {
            if (shortcut == PasteShortcut::shiftInsert) {
                owner->ownPrimary();
            }
        };
        return std::make_unique<X11KeyboardClient>(connection_, std::move(options));
    }
    /// The key that types `v` in the session's layout, from XWayland's keymap (which mirrors the
    /// session's); KEY_V when it cannot be told.
    std::uint16_t letterV() const {
        if (connection_->isBroken()) {
            return KeyChord::v;
        }
        try {
            return X11Keymap::load(*connection_).linuxKeyCodeForShortcut(XK_v).value_or(KeyChord::v);
        } catch (const X11Error&) {
            return KeyChord::v;
        }
    }

    std::unique_ptr<PasteTimingClient> makePasteTimingClient(const AdaptivePasteEnterDelay& delay) override {
        return std::make_unique<QtPasteTimingClient>(delay, mainLoop_);
    }

private:
    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<QtMainLoop> mainLoop_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<WaylandServices> wayland_;
    std::shared_ptr<X11SelectionOwner> owner_;
    std::shared_ptr<ClipboardWatchers> watchers_ = std::make_shared<ClipboardWatchers>();
};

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
