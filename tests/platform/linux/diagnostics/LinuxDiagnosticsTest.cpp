// The Linux facts of the diagnostics: how each reads.

#include "platform/linux/diagnostics/LinuxDiagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

/// Facts with nothing wrong: an X11 session with XTEST, a sound server with its source, a tray,
/// no Fn keyboard and every key grabbed.
LinuxFacts healthyFacts() {
    // Fields not set here keep their defaults; the test of the healthy desktop shows how those
    // read, for example no Fn keyboards, no kept recordings and an empty history.
    LinuxFacts facts;
    facts.sessionType = "X11";
    facts.sessionDetail = "XDG_SESSION_TYPE=x11, DISPLAY=:0";
    facts.x11Connected = true;
    facts.xtestAvailable = true;
    facts.sound.reachable = true;
    facts.sound.serverName = "PulseAudio (on PipeWire 0.3.65)";
    facts.sound.defaultSource = "alsa_input.usb-mic";
    facts.sound.defaultSourceExists = true;
    facts.trayHost.statusNotifierWatcher = true;
    facts.hotkeys.source = HotkeyReport::Source::runningInstance;
    // A registration is the key's name, its status and a detail. Status 0 reads as registered,
    // with the detail in parentheses: "F19 (keycode 197)".
    facts.hotkeys.registrations = {{"Ctrl+Shift+Space", 0, "keycode 65"}, {"F19", 0, "keycode 197"}};
    return facts;
}

// ElementsAre fixes the whole list, so a line added to linuxFactLines, or a changed order, has to
// be entered here too. The two leading spaces of the hotkey entries are part of the text.
TEST(LinuxFactLines, AHealthyDesktopReadsAllGreen) {
    EXPECT_THAT(
        linuxFactLines(healthyFacts()),
        ElementsAre("Linuxの状態:", "✅ セッション: X11 (XDG_SESSION_TYPE=x11, DISPLAY=:0)",
                    "✅ 貼り付け: XTestでCtrl+Vを送ります",
                    "✅ サウンドサーバー: PulseAudio (on PipeWire 0.3.65)、既定の入力: alsa_input.usb-mic",
                    "✅ トレイ: StatusNotifierWatcher",
                    "✅ Fnキー: Fnキーを報告するキーボードはありません (F19やCtrl+Shift+Spaceを使えます)",
                    "✅ 残した録音: ありません", "✅ 履歴: 0件 (最大100件: )",
                    "ホットキー:", "  ✅ Ctrl+Shift+Space (keycode 65)", "  ✅ F19 (keycode 197)"));
}

// Each case starts from healthyFacts, breaks one thing through its lambda and looks for the lines
// that must result. Other lines may change without failing the case.
TEST(LinuxFactLines, EachProblemReadsAsOneMarkedLine) {
    struct Case {
        const char* name;
        std::function<void(LinuxFacts&)> change;
        std::vector<std::string> expectedLines; ///< lines that must be there
    };
    const std::vector<Case> cases = {
        {"wayland",
         [](LinuxFacts& f) {
             f.sessionType = "Wayland";
             f.sessionDetail = "XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-0";
         },
         {"⚠️ セッション: Wayland (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-0)"}},
        {"no session",
         [](LinuxFacts& f) {
             // With both texts empty the line says the type is unknown and names the two missing
             // variables in place of the detail.
             f.sessionType.clear();
             f.sessionDetail.clear();
         },
         {"⚠️ セッション: 不明 (DISPLAYもWAYLAND_DISPLAYもありません)"}},
        {"no x display",
         [](LinuxFacts& f) {
             // Both flags are off, yet the expected reason is the missing display: a lost
             // connection is reported ahead of the missing XTEST extension, which the next case
             // covers.
             f.x11Connected = false;
             f.xtestAvailable = false;
         },
         {"⚠️ 貼り付け: キーを送れません (Xディスプレイに接続できません)"}},
        {"no xtest",
         [](LinuxFacts& f) { f.xtestAvailable = false; },
         {"⚠️ 貼り付け: キーを送れません "
          "(XディスプレイにXTEST拡張がありません)"}},
        {"no sound server",
         [](LinuxFacts& f) {
             // The reset drops the healthy server name and source, so the line has the failure
             // text alone to show.
             f.sound = {};
             f.sound.failure = "Connection refused";
         },
         {"⚠️ サウンドサーバー: 接続できません (Connection refused)"}},
        {"no default source",
         [](LinuxFacts& f) {
             // An empty name reads as "no default input", which differs from a name whose source
             // cannot be found, as in the next case.
             f.sound.defaultSource.clear();
             f.sound.defaultSourceExists = false;
         },
         {"⚠️ サウンドサーバー: PulseAudio (on PipeWire "
          "0.3.65)、既定の入力がありません"}},
        {"default source gone",
         [](LinuxFacts& f) { f.sound.defaultSourceExists = false; },
         {"⚠️ サウンドサーバー: PulseAudio (on PipeWire 0.3.65)、既定の入力 "
          "alsa_input.usb-mic "
          "が見つかりません"}},
        {"the default source is an output's monitor",
         [](LinuxFacts& f) {
             // The source still exists, as healthyFacts left it, so this shows that an existing
             // default source can still earn a warning when it is a monitor.
             f.sound.defaultSource = "alsa_output.pci.analog-stereo.monitor";
             f.sound.defaultSourceIsMonitor = true;
         },
         {"⚠️ サウンドサーバー: PulseAudio (on PipeWire 0.3.65)、既定の入力 "
          "alsa_output.pci.analog-stereo.monitor "
          "はマイクではなく出力のモニターです (デスクトップの音を録音します)。マイクを選んでください: pactl "
          "list "
          "short sources で名前を調べ、pactl set-default-source 名前 (またはサウンド設定の入力)"}},
        {"no tray",
         [](LinuxFacts& f) { f.trayHost = {}; },
         {"⚠️ トレイ: 表示先がありません (GNOMEではAppIndicator拡張が必要です)"}},
        {"both trays",
         [](LinuxFacts& f) { f.trayHost.xembedTray = true; },
         {"✅ トレイ: StatusNotifierWatcher、XEmbedトレイ"}},
        {"fn keyboards",
         [](LinuxFacts& f) {
             // The fields are name, device path, readable and problem. A readable keyboard shows
             // its path in parentheses; an unreadable one shows its problem text, which already
             // holds the path. One case therefore expects two lines.
             f.fnKeyboards = {{"Apple Keyboard", "/dev/input/event3", true, ""},
                              {"Other Keyboard", "/dev/input/event4", false,
                               "/dev/input/event4: Permission denied — add the user to the 'input' group"}};
         },
         {"✅ Fnキーボード: Apple Keyboard (/dev/input/event3) 読み取れます",
          "⚠️ Fnキーボード: Other Keyboard を読み取れません: /dev/input/event4: Permission "
          "denied "
          "— "
          "add "
          "the user "
          "to the 'input' group"}},
        {"failed grabs",
         [](LinuxFacts& f) {
             // The status picks the wording: 10 is BadAccess, -1 a lost X connection, -2 a key
             // absent from the layout, and another X error such as 2 is shown by its number. For
             // Fn, -1 reads instead as a keyboard that cannot be watched. A detail, where there is
             // one, follows the colon.
             f.hotkeys.registrations = {{"Ctrl+Shift+Space", 10, "keycode 65"},
                                        {"F19", -1, ""},
                                        {"Ctrl+Alt+C", -2, ""},
                                        {"F18", 2, "keycode 196"},
                                        {"Fn", -1, "no keyboard could be opened"}};
         },
         {"  ⚠️ Ctrl+Shift+Space: ほかのプログラムが使用中です (BadAccess): keycode 65",
          "  ⚠️ F19: Xサーバーとの接続が切れています",
          "  ⚠️ Ctrl+Alt+C: 今のキー配列にこのキーがありません",
          "  ⚠️ F18: 登録できません (Xエラー 2): keycode 196",
          "  ⚠️ Fn: 監視できません: no keyboard could be opened"}},
        {"no instance",
         [](LinuxFacts& f) {
             // The reset also empties the registrations, so the expected line comes from the
             // source alone.
             f.hotkeys = {};
             f.hotkeys.source = HotkeyReport::Source::noInstance;
         },
         {"⚠️ ホットキー: Sorvaneが起動していないため、登録されていません"}},
        {"instance did not answer",
         [](LinuxFacts& f) {
             // Here the source stays at its default and the problem text says why nothing is
             // known; it appears unchanged in the parentheses.
             f.hotkeys = {};
             f.hotkeys.problem = "the running instance did not answer in time";
         },
         {"⚠️ ホットキー: 登録状況を確認できません (the running instance did not answer "
          "in "
          "time)"}},
        {"nothing registered yet",
         [](LinuxFacts& f) { f.hotkeys.registrations.clear(); },
         {"⚠️ ホットキー: まだ登録されていません"}},
        {"secrets file readable by others",
         [](LinuxFacts& f) {
             // The notice is a finished sentence: the formatter puts the warning mark before it
             // and leaves the words alone.
             f.secretsFileNotice = "secrets.env は他のユーザーも読み取れます (モード 0644)";
         },
         {"⚠️ secrets.env は他のユーザーも読み取れます (モード 0644)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        LinuxFacts facts = healthyFacts();
        c.change(facts);
        const std::vector<std::string> lines = linuxFactLines(facts);
        for (const std::string& expected : c.expectedLines) {
            // Contains compares whole lines, so the mark, the indentation and the punctuation
            // count too.
            EXPECT_THAT(lines, ::testing::Contains(expected));
        }
        // The heading stays first whatever is wrong.
        EXPECT_EQ(lines.front(), "Linuxの状態:");
    }
}

// The key line of a Wayland session names the mechanism that works: the portal only once the
// running instance says it bound the keys, else the desktop's own shortcut for `sorvane toggle`.
TEST(LinuxFactLines, TheWaylandKeyLineNamesOnlyAMechanismThatWorks) {
    const std::string portalBound = "✅ キー: GlobalShortcutsポータルに登録します";
    // The desktop's name and the key in this text come from the DesktopShortcut set in the loop,
    // "KDE Plasma", and not from the session's desktop name, "KDE".
    const std::string desktopShortcut =
        "✅ キー: KDE Plasmaのショートカット Ctrl+Shift+Space で sorvane toggle を実行します";
    const std::string pending =
        "⚠️ キー: GlobalShortcutsポータルの答えを待っています。届かなければ"
        "デスクトップのショートカット設定に sorvane toggle を登録してください (sorvane bind)";
    const std::string none =
        "⚠️ キー: "
        "ネイティブウィンドウではX11のキーが届きません。デスクトップのショートカット設定に "
        "sorvane toggle を登録してください (sorvane bind)";
    struct Case {
        const char* name;
        bool portalOffered;
        std::optional<int> portalStatus; ///< the instance's report on the portal; nullopt: none
        bool shortcut;                   ///< `sorvane bind` made the desktop's shortcut
        std::string expected;
    };
    // The rows fix the order of preference: a bound portal wins over a desktop shortcut, and the
    // shortcut wins over a portal that failed or has not answered. With neither, a portal still to
    // answer gives the waiting text; a failed, unreported or absent one gives the advice to make a
    // shortcut.
    const std::vector<Case> cases = {
        {"portal bound", true, 0, false, portalBound},
        {"portal bound, a desktop shortcut too", true, 0, true, portalBound},
        {"portal bound nothing", true, portalBindingFailed, false, none},
        {"portal bound nothing, desktop shortcut", true, portalBindingFailed, true, desktopShortcut},
        {"portal still to answer", true, portalBindingPending, false, pending},
        {"portal still to answer, desktop shortcut", true, portalBindingPending, true, desktopShortcut},
        {"no instance: the portal is not a key yet", true, std::nullopt, false, none},
        {"no instance, desktop shortcut", true, std::nullopt, true, desktopShortcut},
        {"no portal", false, std::nullopt, false, none},
        {"no portal, desktop shortcut", false, std::nullopt, true, desktopShortcut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxFacts facts = healthyFacts();
        facts.sessionType = "Wayland";
        // The offers must exist before the arrow accesses below can fill them in.
        facts.wayland = WaylandOffers{};
        facts.wayland->desktop = "KDE";
        facts.wayland->globalShortcutsPortal = c.portalOffered;
        // The X11 grabs of healthyFacts go away, so the list holds the portal's entry or nothing.
        facts.hotkeys.registrations.clear();
        // A missing status adds no entry at all, which is how these rows express that no instance
        // has reported on the portal.
        if (c.portalStatus) {
            // The portal reports through the same list as the grabbed keys, under
            // globalShortcutsName; status 0 means that it bound the keys.
            facts.hotkeys.registrations.push_back(
                {globalShortcutsName, *c.portalStatus, "toggle,conversation"});
        }
        if (c.shortcut) {
            facts.desktopShortcut = LinuxFacts::DesktopShortcut{"KDE Plasma", "Ctrl+Shift+Space"};
        }
        const std::vector<std::string> lines = linuxFactLines(facts);
        std::vector<std::string> keyLines;
        // The space before キー in the search text matters: it matches "✅ キー: " and "⚠️ キー: " but
        // passes over "✅ Fnキー: " and "⚠️ ホットキー: ".
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(keyLines),
                     [](const std::string& line) { return line.find(" キー: ") != std::string::npos; });
        // One element in ElementsAre also rules out a second key line that names another
        // mechanism.
        EXPECT_THAT(keyLines, ElementsAre(c.expected));
    }
}

} // namespace
} // namespace sorvane
