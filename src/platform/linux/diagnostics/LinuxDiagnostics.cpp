/*
 * Turns gathered facts into the Japanese text of the report. message puts the verdict on top and
 * appends the lines of linuxFactLines, which goes through the facts in a fixed order and hands the
 * longer sections to helpers that push onto the same vector, so the order of the calls is the
 * order on screen. Findings carry a mark for fine or for needing attention. Status codes, portal
 * answers and Wayland choices are translated into sentences on the way, often with a hint at what
 * the user can do.
 */
#include "platform/linux/diagnostics/LinuxDiagnostics.h"

#include "app/TranscriptionConfiguration.h"
#include "core/audio/UploadFormat.h"
#include "core/net/URLOrigin.h"

#include <algorithm>
#include <ctime>

namespace sorvane {

namespace {

constexpr const char* okMark = "✅ ";
constexpr const char* attentionMark = "⚠️ ";

std::string marked(bool fine, const std::string& text) {
    return (fine ? okMark : attentionMark) + text;
}

// Expects a nonzero status, as addHotkeyLines calls it only for those. The portal's entry has
// status meanings of its own, so it is answered and returned before the X11 codes are looked at.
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
    // Negative codes are the program's own, as X error codes are positive. 10 is the X protocol's
    // BadAccess, which a key grab gets when another client already holds the key. An unlisted code
    // such as 2 is printed as a number.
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
        // Also catches a state name not listed above, so an unexpected answer shows as unable to
        // paste instead of leaving no line.
        lines.push_back(marked(false, "起動中のSorvane: 貼り付けのキーを送れません" + why));
    }
}

void addHotkeyLines(const HotkeyReport& report, std::vector<std::string>& lines) {
    // Comes before the switch because some of its cases return early, and the key access deserves
    // its line even then.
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

} // namespace

std::string DiagnosticsReport::message() const {
    std::string text = status().message();
    text += "\n";
    // Each line brings its own leading newline. Together with the one added above, this leaves a
    // blank line after the verdict and adds none at the end.
    for (const std::string& line : linuxFactLines(facts)) {
        text += "\n" + line;
    }
    return text;
}

namespace {

/// Keys, paste, focus and clipboard of a Wayland session, as the launch chooses them.
void addWaylandLines(const LinuxFacts& facts, std::vector<std::string>& lines) {
    // Dereferences facts.wayland, so the caller has to make sure it is set, as linuxFactLines
    // does.
    const WaylandChoices choices = chooseWaylandMechanisms(*facts.wayland);
    // What the running program's desktop answered counts, not that the portal is there: a bind
    // that failed, bound nothing or was never asked (no instance runs) is no key.
    const auto& registrations = facts.hotkeys.registrations;
    const auto portal =
        std::find_if(registrations.begin(), registrations.end(),
                     [](const auto& registration) { return registration.name == globalShortcutsName; });
    // portal may be the end iterator, so the two lines below read it only behind portalAsked. An
    // entry in the report is ignored when the portal is not among the choices.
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
    // The first key that works wins. A desktop shortcut comes before a pending portal, so a user
    // who has one sees a fine line and not a request to wait. A portal that refused ends in the
    // last branch unless a desktop shortcut exists.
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
    // Built up front because both ways out of the function print it, after the recordings.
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
    // The heading says newest first, but nothing is sorted here: the order is the one
    // gatherKeptRecordings left.
    for (const LinuxFacts::KeptRecording& recording : facts.keptRecordings) {
        const std::time_t time = static_cast<std::time_t>(recording.timeMilliseconds / 1000);
        std::tm local{};
        // localtime_r fills the local tm instead of a static one shared between threads. The
        // format below gives 19 characters for a four-digit year, as in 2024-01-02 03:04:05, so 32
        // bytes hold it with its terminator.
        localtime_r(&time, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        // Sizes round up to whole KB: 1 byte gives 1, 1024 bytes give 1, 1025 give 2, and only an
        // empty file shows 0.
        lines.push_back("    " + std::string(stamp) + "  " + recording.file.filename().string() + " (" +
                        std::to_string((recording.size + 1023) / 1024) + " KB)");
    }
    lines.push_back(marked(true, history));
}

/// "アップロード形式: opus (Opus、audio.ogg)", or why the setting's value is not used.
std::string uploadFormatLine(const TranscriptionSettings::UploadFormatSetting& setting) {
    if (setting.unknownValue) {
        std::string shown = *setting.unknownValue;
        // A newline or escape character in the setting would break the one-line output, so control
        // characters become '?'. The parameter is unsigned because the bytes of UTF-8 text from
        // 0x80 up would be negative in a signed char, count as less than 0x20 and be replaced too.
        std::replace_if(
            shown.begin(), shown.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
        return marked(false, "アップロード形式: upload-format=" + shown +
                                 " は使えません (m4a、flac、opus のいずれか)。m4a で録音します");
    }
    // AAC is the answer for m4a, so that case only breaks. The switch has no default, which lets a
    // compiler warn when a format is added and not handled here.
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
    // Without a configuration there are no servers to name, but the upload format was read apart
    // from it and is printed on both paths.
    if (!facts.configuration) {
        lines.push_back(marked(false, "音声認識サーバーの設定を使えません: " + facts.problem));
        lines.push_back(uploadFormatLine(facts.uploadFormat));
        return;
    }
    // keyStored means something only when the server sends a key, so that is tested first. An
    // unset keyOrigin stands for the Groq key; otherwise the key belongs to one origin, which the
    // text names. A server that needs no key is marked fine although keyStored is false.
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
        // A URL can carry a user name and password, so it is printed through redactedURL and not
        // as it stands.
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
    // gatherLinuxFacts leaves this unset and makeDiagnosticsReport fills it in afterwards, so
    // facts printed without that step have no server lines.
    if (facts.transcription) {
        addTranscriptionLines(*facts.transcription, lines);
    }

    // An unknown type can still have a detail: XDG_SESSION_TYPE=tty alone leads here and is shown,
    // while the fixed text is for a session with none of the variables.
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

    // Wayland offers decide first, even when an X display is connected as well. Of the X11 cases
    // the connection has to be tested before XTEST: gatherLinuxFacts sets xtestAvailable to false
    // without a connection, so the other order would blame the extension.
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
    // The tests run from the outermost cause inwards, and each branch relies on those before it:
    // the source's name is printed only once it is known not to be empty, and the monitor flag is
    // read only for a source that exists.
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
    // One host is enough for the fine mark. The separator is added only when both are present.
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

    // Having no Fn keyboard is marked fine, since other keys can serve. One that exists but cannot
    // be read gets the attention mark and the reason findFnKeyboards noted.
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

} // namespace sorvane
