#include "platform/linux/diagnostics/LinuxDiagnostics.h"

#include "app/APIKeyStore.h"
#include "app/DebugLog.h"
#include "app/TranscriptionConfiguration.h"
#include "app/platform/RecordingHistory.h"
#include "core/audio/UploadFormat.h"
#include "core/net/URLOrigin.h"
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
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sorvane {

namespace {

constexpr const char* okMark = "✅ ";
constexpr const char* attentionMark = "⚠️ ";
/// A tray host that does not answer within this time counts as none.
constexpr int busTimeoutMilliseconds = 1000;

std::string marked(bool fine, const std::string& text) {
    return (fine ? okMark : attentionMark) + text;
}

std::string hotkeyFailure(const ToggleProtocol::HotkeyRegistration& registration) {
    std::string reason;
    if (registration.name == globalShortcutsName) {
        reason =
            registration.status == portalBindingPending
                ? "デスクトップの答えを待っています"
                : "デスクトップがキーを登録しませんでした。デスクトップのショートカット設定に sorvane toggle "
                  "を登録してください (sorvane bind)";
        return reason + (registration.detail.empty() ? "" : ": " + registration.detail);
    }
    switch (registration.status) {
    case -1:
        reason = registration.name == "Fn" ? "監視できません" : "Xサーバーとの接続が切れています";
        break;
    case -2:
        reason = "今のキー配列にこのキーがありません";
        break;
    case 10:
        reason = "ほかのプログラムが使用中です (BadAccess)";
        break;
    default:
        reason = "登録できません (Xエラー " + std::to_string(registration.status) + ")";
        break;
    }
    if (!registration.detail.empty()) {
        reason += ": " + registration.detail;
    }
    return reason;
}

/// What the running instance said of its paste keys: the desktop's consent as it stands.
void addKeyAccessLine(const ToggleProtocol::KeyAccessReport& access, std::vector<std::string>& lines) {
    const std::string why = access.detail.empty() ? "" : " (" + access.detail + ")";
    if (access.state == "ready") {
        lines.push_back(marked(true, "起動中のSorvane: 貼り付けのキーを送れます"));
    } else if (access.state == "pending") {
        lines.push_back(marked(false, "起動中のSorvane: キー送信の許可をデスクトップに求めています。"
                                      "許可ダイアログで許可してください" +
                                          why));
    } else if (access.state == "refused") {
        lines.push_back(
            marked(false, "起動中のSorvane: キー送信が許可されませんでした。テキストはクリップボードに残り"
                          "ます。Sorvaneを再起動すると、もう一度許可を求めます" +
                              why));
    } else {
        lines.push_back(marked(false, "起動中のSorvane: 貼り付けのキーを送れません" + why));
    }
}

void addHotkeyLines(const HotkeyReport& report, std::vector<std::string>& lines) {
    if (report.keyAccess) {
        addKeyAccessLine(*report.keyAccess, lines);
    }
    switch (report.source) {
    case HotkeyReport::Source::noInstance:
        lines.push_back(marked(false, "ホットキー: Sorvaneが起動していないため、登録されていません"));
        return;
    case HotkeyReport::Source::unavailable:
        lines.push_back(marked(false, "ホットキー: 登録状況を確認できません" +
                                          (report.problem.empty() ? "" : " (" + report.problem + ")")));
        return;
    case HotkeyReport::Source::thisProcess:
    case HotkeyReport::Source::runningInstance:
        break;
    }
    if (report.registrations.empty()) {
        lines.push_back(marked(false, "ホットキー: まだ登録されていません"));
        return;
    }
    lines.emplace_back("ホットキー:");
    for (const ToggleProtocol::HotkeyRegistration& registration : report.registrations) {
        const bool fine = registration.status == 0;
        std::string text = "  " + std::string(fine ? okMark : attentionMark) + registration.name;
        if (fine) {
            text += registration.detail.empty() ? "" : " (" + registration.detail + ")";
        } else {
            text += ": " + hotkeyFailure(registration);
        }
        lines.push_back(text);
    }
}

std::optional<std::string> processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

/// The screen number of a display name (":0.1" → 1); 0 when it names none.
int screenOf(const std::string& displayName) {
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
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr);
    const bool owned = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    x11.dispatchPending();
    return owned;
}

} // namespace

std::string DiagnosticsReport::message() const {
    std::string text = status().message();
    text += "\n";
    for (const std::string& line : linuxFactLines(facts)) {
        text += "\n" + line;
    }
    return text;
}

namespace {

/// Keys, paste, focus and clipboard of a Wayland session, as the launch chooses them.
void addWaylandLines(const LinuxFacts& facts, std::vector<std::string>& lines) {
    const WaylandChoices choices = chooseWaylandMechanisms(*facts.wayland);
    // What the running program's desktop answered counts, not that the portal is there: a bind
    // that failed, bound nothing or was never asked (no instance runs) is no key.
    const auto& registrations = facts.hotkeys.registrations;
    const auto portal =
        std::find_if(registrations.begin(), registrations.end(),
                     [](const auto& registration) { return registration.name == globalShortcutsName; });
    const bool portalAsked = choices.globalShortcuts && portal != registrations.end();
    const bool shortcutsBound = portalAsked && portal->status == 0;
    const bool shortcutsPending = portalAsked && portal->status == portalBindingPending;
    switch (choices.paste) {
    case PasteMechanism::virtualKeyboard:
        lines.push_back(marked(true, "貼り付け: コンポジターの仮想キーボードでCtrl+Vを送ります"));
        break;
    case PasteMechanism::remoteDesktopPortal:
        lines.push_back(marked(true, "貼り付け: RemoteDesktopポータルでCtrl+Vを送ります "
                                     "(初回はデスクトップの許可ダイアログが出ます)"));
        break;
    case PasteMechanism::uinput:
        lines.push_back(marked(true, "貼り付け: /dev/uinput の仮想キーボードでCtrl+Vを送ります"));
        break;
    case PasteMechanism::none:
        lines.push_back(marked(false, "貼り付け: キーを送れません (" + choices.pasteReason +
                                          ")。テキストはクリップボードに残り、ポップアップに表示されます"));
        break;
    }
    lines.push_back(choices.clipboardControl
                        ? marked(true, "クリップボード: コンポジターに直接設定します (data-control)")
                        : marked(true, "クリップボード: XWayland経由でネイティブウィンドウに渡ります"));
    lines.push_back(
        choices.focusFromToplevels
            ? marked(true, "フォーカス: ウィンドウ一覧から記録し、貼り付け前に戻します")
            : marked(false,
                     "フォーカス: このデスクトップでは前面のウィンドウを知る方法がありません (戻しません)"));
    if (shortcutsBound) {
        lines.push_back(marked(true, "キー: GlobalShortcutsポータルに登録します"));
    } else if (facts.desktopShortcut) {
        lines.push_back(marked(true, "キー: " + facts.desktopShortcut->desktop + "のショートカット " +
                                         facts.desktopShortcut->keys + " で sorvane toggle を実行します"));
    } else if (shortcutsPending) {
        lines.push_back(marked(false, "キー: GlobalShortcutsポータルの答えを待っています。届かなければ"
                                      "デスクトップのショートカット設定に sorvane toggle を登録してください "
                                      "(sorvane bind)"));
    } else {
        lines.push_back(marked(
            false, "キー: ネイティブウィンドウではX11のキーが届きません。デスクトップのショートカット設定に "
                   "sorvane toggle を登録してください (sorvane bind)"));
    }
}

void addKeptRecordingLines(const LinuxFacts& facts, std::vector<std::string>& lines) {
    const std::string history = "履歴: " + std::to_string(facts.historyEntries) + "件 (最大" +
                                std::to_string(facts.historyLimit) + "件: " + facts.historyFolder.string() +
                                ")";
    if (facts.keptRecordings.empty()) {
        lines.push_back(marked(true, "残した録音: ありません"));
        lines.push_back(marked(true, history));
        return;
    }
    lines.push_back(marked(true, "残した録音: " + std::to_string(facts.keptRecordings.size()) +
                                     "件 (文字が届かなかった録音。新しい順: " + facts.historyFolder.string() +
                                     ")"));
    for (const LinuxFacts::KeptRecording& recording : facts.keptRecordings) {
        const std::time_t time = static_cast<std::time_t>(recording.timeMilliseconds / 1000);
        std::tm local{};
        localtime_r(&time, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        lines.push_back("    " + std::string(stamp) + "  " + recording.file.filename().string() + " (" +
                        std::to_string((recording.size + 1023) / 1024) + " KB)");
    }
    lines.push_back(marked(true, history));
}

/// "アップロード形式: opus (Opus、audio.ogg)", or why the setting's value is not used.
std::string uploadFormatLine(const TranscriptionSettings::UploadFormatSetting& setting) {
    if (setting.unknownValue) {
        std::string shown = *setting.unknownValue;
        std::replace_if(
            shown.begin(), shown.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
        return marked(false, "アップロード形式: upload-format=" + shown +
                                 " は使えません (m4a、flac、opus のいずれか)。m4a で録音します");
    }
    const char* codec = "AAC";
    switch (setting.format) {
    case UploadFormat::m4a:
        break;
    case UploadFormat::flac:
        codec = "FLAC";
        break;
    case UploadFormat::opus:
        codec = "Opus";
        break;
    }
    const UploadFormatNames& names = namesOf(setting.format);
    return marked(true, "アップロード形式: " + std::string(names.setting) + " (" + codec + "、" +
                            std::string(names.uploadName) + ")");
}

/// "音声認識サーバー: URL (モデル: M、キー: …)" for the server and its fallback, then the upload
/// format.
void addTranscriptionLines(const TranscriptionFacts& facts, std::vector<std::string>& lines) {
    if (!facts.configuration) {
        lines.push_back(marked(false, "音声認識サーバーの設定を使えません: " + facts.problem));
        lines.push_back(uploadFormatLine(facts.uploadFormat));
        return;
    }
    const auto line = [&lines](const char* title, const TranscriptionServer& server, bool keyStored) {
        std::string key;
        if (!server.sendsAPIKey) {
            key = "キーなし";
        } else if (!server.keyOrigin) {
            key = keyStored ? "Groq APIキー" : "Groq APIキーが未設定です";
        } else {
            key = keyStored ? server.origin + " 用に保存したAPIキー"
                            : server.origin + " 用のAPIキーが未設定です (ほかのサーバーのキーは送りません)";
        }
        lines.push_back(
            marked(!server.sendsAPIKey || keyStored, std::string(title) + ": " + redactedURL(server.url) +
                                                         " (モデル: " + server.model + "、" + key + ")"));
    };
    line("音声認識サーバー", facts.configuration->server, facts.serverKeyStored);
    if (facts.configuration->fallback) {
        line("予備の音声認識サーバー", *facts.configuration->fallback, facts.fallbackKeyStored);
    }
    lines.push_back(uploadFormatLine(facts.uploadFormat));
}

} // namespace

std::vector<std::string> linuxFactLines(const LinuxFacts& facts) {
    std::vector<std::string> lines = {"Linuxの状態:"};
    if (facts.secretsFileNotice) {
        lines.push_back(marked(false, *facts.secretsFileNotice));
    }
    if (facts.transcription) {
        addTranscriptionLines(*facts.transcription, lines);
    }

    if (facts.sessionType.empty()) {
        lines.push_back(marked(false, "セッション: 不明 (" +
                                          (facts.sessionDetail.empty()
                                               ? std::string("DISPLAYもWAYLAND_DISPLAYもありません")
                                               : facts.sessionDetail) +
                                          ")"));
    } else {
        // Global keys and pasting are complete on X11; a Wayland desktop offers only part of them.
        lines.push_back(marked(facts.sessionType == "X11",
                               "セッション: " + facts.sessionType + " (" + facts.sessionDetail + ")"));
    }

    if (facts.wayland) {
        addWaylandLines(facts, lines);
    } else if (!facts.x11Connected) {
        lines.push_back(marked(false, "貼り付け: キーを送れません (Xディスプレイに接続できません)"));
    } else if (!facts.xtestAvailable) {
        lines.push_back(marked(false, "貼り付け: キーを送れません (XディスプレイにXTEST拡張がありません)"));
    } else {
        lines.push_back(marked(true, "貼り付け: XTestでCtrl+Vを送ります"));
    }

    const SoundServerStatus& sound = facts.sound;
    if (!sound.reachable) {
        lines.push_back(marked(false, "サウンドサーバー: 接続できません" +
                                          (sound.failure.empty() ? "" : " (" + sound.failure + ")")));
    } else if (sound.defaultSource.empty()) {
        lines.push_back(marked(false, "サウンドサーバー: " + sound.serverName + "、既定の入力がありません"));
    } else if (!sound.defaultSourceExists) {
        lines.push_back(marked(false, "サウンドサーバー: " + sound.serverName + "、既定の入力 " +
                                          sound.defaultSource + " が見つかりません"));
    } else if (sound.defaultSourceIsMonitor) {
        // A monitor records what the desktop plays (a video included), never the user's voice.
        lines.push_back(
            marked(false, "サウンドサーバー: " + sound.serverName + "、既定の入力 " + sound.defaultSource +
                              " はマイクではなく出力のモニターです (デスクトップの音を録音します)。"
                              "マイクを選んでください: pactl list short sources で名前を調べ、"
                              "pactl set-default-source 名前 (またはサウンド設定の入力)"));
    } else {
        lines.push_back(
            marked(true, "サウンドサーバー: " + sound.serverName + "、既定の入力: " + sound.defaultSource));
    }

    const TrayHostStatus& tray = facts.trayHost;
    if (tray.statusNotifierWatcher || tray.xembedTray) {
        std::string hosts;
        if (tray.statusNotifierWatcher) {
            hosts = "StatusNotifierWatcher";
        }
        if (tray.xembedTray) {
            hosts += std::string(hosts.empty() ? "" : "、") + "XEmbedトレイ";
        }
        lines.push_back(marked(true, "トレイ: " + hosts));
    } else {
        lines.push_back(marked(false, "トレイ: 表示先がありません (GNOMEではAppIndicator拡張が必要です)"));
    }

    if (facts.fnKeyboards.empty()) {
        lines.push_back(
            marked(true, "Fnキー: Fnキーを報告するキーボードはありません (F19やCtrl+Shift+Spaceを使えます)"));
    } else {
        for (const FnKeyboard& keyboard : facts.fnKeyboards) {
            lines.push_back(keyboard.readable ? marked(true, "Fnキーボード: " + keyboard.name + " (" +
                                                                 keyboard.device + ") 読み取れます")
                                              : marked(false, "Fnキーボード: " + keyboard.name +
                                                                  " を読み取れません: " + keyboard.problem));
        }
    }

    addKeptRecordingLines(facts, lines);
    addHotkeyLines(facts.hotkeys, lines);
    return lines;
}

DiagnosticSnapshot makeDiagnosticSnapshot(const APIKeyStore& keys, AccessibilityTrust& accessibility,
                                          MicrophonePermission& microphone,
                                          const std::filesystem::path& debugLogFile) {
    DiagnosticSnapshot snapshot;
    snapshot.debugLogPath = debugLogFile.string();
    snapshot.hasGroqAPIKey = keys.hasGroqAPIKey();
    snapshot.isAccessibilityTrusted = accessibility.isProcessTrusted();
    snapshot.microphonePermission = microphone.authorizationStatus();
    std::error_code error;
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
        const int fd = ::open(keyboard.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            ::close(fd);
            keyboard.readable = true;
        } else {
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
            status.statusNotifierWatcher = !hostRegistered.isValid() || hostRegistered.toBool();
        }
    }
    if (x11 != nullptr) {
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
    facts.uploadFormat = TranscriptionSettings::readUploadFormat(settings);
    try {
        facts.configuration = TranscriptionSettings::read(settings);
    } catch (const std::exception& error) {
        facts.problem = error.what();
        return facts;
    }
    const TranscriptionConfiguration& configuration = *facts.configuration;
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
    for (std::filesystem::directory_iterator it(LocalRecordingHistory::oldKeptRecordingsFolder(), error), end;
         !error && it != end; it.increment(error)) {
        struct stat status {};
        if (isRecordingFileName(it->path()) && ::stat(it->path().c_str(), &status) == 0 &&
            S_ISREG(status.st_mode)) {
            add(it->path(),
                static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000);
        }
    }
    std::stable_sort(facts.keptRecordings.begin(), facts.keptRecordings.end(),
                     [](const LinuxFacts::KeptRecording& a, const LinuxFacts::KeptRecording& b) {
                         return a.timeMilliseconds > b.timeMilliseconds;
                     });
}

/// The desktop's own shortcut for this installation's `sorvane toggle`, read only.
std::optional<LinuxFacts::DesktopShortcut> findDesktopShortcut() {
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
    facts.x11Connected = x11 != nullptr && !x11->isBroken();
    facts.xtestAvailable = facts.x11Connected && x11->hasXTest();
    facts.wayland = std::move(wayland);
    facts.sound = probeSoundServer();
    facts.trayHost = probeTrayHost(x11);
    facts.fnKeyboards = findFnKeyboards();
    facts.hotkeys = std::move(hotkeys);
    if (facts.wayland) {
        facts.desktopShortcut = findDesktopShortcut();
    }
    gatherKeptRecordings(facts);
    return facts;
}

} // namespace sorvane
