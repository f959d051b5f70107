// The tray application end to end: real key events on the test X display, speech played into the
// null sink, a local transcription server, and test windows that report the text they receive.

#include "DesktopTestSupport.h"

#include <algorithm>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <xcb/xcb.h>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A raw keycode rather than a chord name, so the same key is pressed under the German layout of
// the grab test as under the US one.
constexpr int f19Keycode = 197;

// Compares whole entries, so a count of "Ctrl+V" does not include "Ctrl+Shift+V". The cast keeps
// the comparisons with 0u and 1u free of mixed signs.
std::size_t count(const std::vector<std::string>& items, const std::string& item) {
    return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

/// Restores the US layout however a test ends.
struct LayoutGuard {
    // The arguments follow the program name as given: {"us", "-variant", "dvorak"} runs `setxkbmap
    // us -variant dvorak`. The check is an EXPECT because GoogleTest's ASSERT macros cannot return
    // out of a constructor.
    explicit LayoutGuard(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"setxkbmap"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(runProcess(argv).exitCode, 0);
    }
    // The layout belongs to the display, not to one program, so without this the tests that follow
    // would run under the switched one. It sets "us" outright and does not remember what was
    // active before.
    ~LayoutGuard() { runProcess({"setxkbmap", "us"}); }
};

/// Whether any modifier key is logically down on the display.
bool anyModifierDown() {
    // Connects anew for each call, to the display named by the test process's own DISPLAY. What
    // setExtraEnvironment gives the tray application plays no part here.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_query_keymap_reply_t* keymap =
        xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
    xcb_get_modifier_mapping_reply_t* mapping =
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    bool down = false;
    // A request that fails gives a null reply, and the answer then stays false.
    if (keymap != nullptr && mapping != nullptr) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
        const int total = xcb_get_modifier_mapping_keycodes_length(mapping);
        for (int i = 0; i < total; ++i) {
            const xcb_keycode_t code = codes[i];
            // The keymap holds one bit per keycode: keycode 50 is bit 2 of byte 6 (50 / 8 = 6, 50
            // % 8 = 2). The modifier mapping has a fixed number of slots per modifier and fills
            // the spare ones with 0, which is no key and must be passed over.
            down = down || (code != 0 && (keymap->keys[code / 8] & (1 << (code % 8))) != 0);
        }
    }
    // The replies are malloc'ed by xcb and belong to the caller. `codes` points into `mapping`, so
    // they can go only after the loop; free accepts the null of a failed request.
    std::free(keymap);
    std::free(mapping);
    xcb_disconnect(connection);
    return down;
}

// GoogleTest builds a new fixture for each test, so each one gets its own harness, with its own
// log and request counts. The dictation helpers drive that harness, and TearDown adds the checks
// on a clean exit and on the API key staying out of the output.
class TrayApplicationTest : public ::testing::Test {
protected:
    // The exit checks apply only while the program still runs. Tests that never start it through
    // this harness, or that see it end by themselves, go straight to the search of the log for the
    // key.
    void TearDown() override {
        if (harness.process() != nullptr && harness.process()->isRunning()) {
            const std::optional<ProcessResult> result = harness.stop();
            ASSERT_TRUE(result.has_value()) << "the tray application did not exit on SIGTERM";
            // Both values are needed: signal 0 shows that SIGTERM was handled and did not kill the
            // process, and exit code 0 that the shutdown then ended normally.
            EXPECT_EQ(result->termSignal, 0);
            EXPECT_EQ(result->exitCode, 0);
            // (A second instance that ended as a duplicate wrote the line too.)
            EXPECT_GE(harness.countInLog("app will terminate"), 1u);
            EXPECT_THAT(result->out + result->err, Not(HasSubstr(TrayHarness::canaryKey)));
        }
        EXPECT_THAT(harness.log(), Not(HasSubstr(TrayHarness::canaryKey)));
    }

    /// Starts a recording with `start`, plays the speech, stops with `stop`.
    void dictate(const std::function<void()>& start, const std::function<void()>& stop,
                 std::size_t recordingNumber = 1) {
        start();
        // The log keeps the lines of earlier recordings, so the wait is for the line's occurrence
        // number `recordingNumber`. With 1 for a second dictation it would return at once on the
        // old line, and the speech would play before the new recording runs. A failed ASSERT
        // leaves only this helper: `stop` is not called, and the calling test goes on.
        ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s, recordingNumber)) << harness.log();
        SpeechPlayback speech;
        speech.finish();
        stop();
    }

    // The chord is a toggle, so the same tap serves as start and stop. A test that dictates more
    // than once passes 1, 2 and so on.
    void dictateWithHotkey(std::size_t recordingNumber = 1) {
        dictate([] { keys::tap("ctrl+shift+space"); }, [] { keys::tap("ctrl+shift+space"); },
                recordingNumber);
    }

    TrayHarness harness;
};

TEST_F(TrayApplicationTest, CtrlShiftSpaceDictationPastesTheCleanedTextAndOneReturn) {
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    dictateWithHotkey();

    ASSERT_TRUE(editor->waitForText(std::string(TrayHarness::cleanedTranscript) + "\n"))
        << editor->text() << harness.log();
    // The window can have the text before the program has logged the paste, so the line is waited
    // for and not just looked up.
    ASSERT_TRUE(harness.waitForLog("paste command sent"));
    EXPECT_EQ(count(editor->keys(), "Ctrl+V"), 1u);
    EXPECT_EQ(count(editor->keys(), "Return"), 1u);
    EXPECT_TRUE(editor->isActive());
    // Uploads and HEAD requests are counted apart: one dictation gives one of each. A connection
    // count of 1 is what shows that the upload reused the warmed-up connection.
    EXPECT_EQ(harness.groq().requestCount(), 1u);
    // The connection was opened while recording (a HEAD without the key) and carried the upload.
    const auto warmUps = harness.groq().headRequests();
    ASSERT_EQ(warmUps.size(), 1u);
    EXPECT_FALSE(warmUps[0].hasHeader("Authorization"));
    EXPECT_EQ(harness.groq().connectionCount(), 1u);
    // The recording is deleted independently of the text's arrival in the window, so the empty
    // folder is polled for.
    EXPECT_TRUE(waitUntil([&] { return harness.recordingFiles().empty(); }, 5s));
    EXPECT_FALSE(anyModifierDown());
}

TEST_F(TrayApplicationTest, TheHotkeyWorksAgainRightAfterAPaste) {
    // The paste lets the grabs go while the space of the stopping Ctrl+Shift+Space may still be
    // down; its release then goes elsewhere, and the next press must not pass for a repeat.
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    const std::string line = std::string(TrayHarness::cleanedTranscript) + "\n";

    dictateWithHotkey(1);
    ASSERT_TRUE(editor->waitForText(line)) << editor->text() << harness.log();
    dictateWithHotkey(2);
    // The window keeps what it received, so the second paste is expected after the first: the line
    // twice, not once.
    ASSERT_TRUE(editor->waitForText(line + line)) << editor->text() << harness.log();
    // Two dictations in a row: two warm-ups and two uploads on one connection.
    EXPECT_EQ(harness.groq().requestCount(), 2u);
    EXPECT_EQ(harness.groq().headRequests().size(), 2u);
    EXPECT_EQ(harness.groq().connectionCount(), 1u);
}

// F19 differs from the chord in two ways seen here: its release is logged with how long it was
// held, and the paste is not followed by a Return. The expected text therefore has no newline.
TEST_F(TrayApplicationTest, F19TapsStartAfterTheHoldAndPasteWithoutReturn) {
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    dictate([] { keys::tapKeycode(f19Keycode); },
            [] {
                std::this_thread::sleep_for(300ms); // beyond the debounce
                keys::tapKeycode(f19Keycode);
            });

    ASSERT_TRUE(editor->waitForText(TrayHarness::cleanedTranscript)) << editor->text() << harness.log();
    ASSERT_TRUE(harness.waitForLog("paste command sent"));
    EXPECT_THAT(harness.log(), HasSubstr("f19 key-up duration="));
    EXPECT_THAT(harness.log(), HasSubstr("toggle source=f19-hotkey"));
    std::this_thread::sleep_for(1s); // a Return would have come within 0.65 s
    // Compared again after the pause: the earlier wait was over once the text had arrived and
    // could not see a newline coming later.
    EXPECT_EQ(editor->text(), TrayHarness::cleanedTranscript);
    EXPECT_EQ(count(editor->keys(), "Return"), 0u);
}

TEST_F(TrayApplicationTest, ToggleCommandStartsAndStopsAndASecondInstanceLeavesTheFirstAlone) {
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();

    // Without arguments the binary tries to become the tray application, finds the first instance
    // and exits with 0. The dictation that follows shows that the first one still takes commands.
    const ProcessResult second = harness.run({});
    EXPECT_TRUE(harness.waitForLog("duplicate instance detected — terminating"));
    EXPECT_EQ(second.exitCode, 0) << second.err;

    dictate([&] { EXPECT_EQ(harness.run({"toggle"}).exitCode, 0); },
            [&] {
                EXPECT_EQ(harness.run({"toggle", "--source", "menu"}).exitCode, 0);
            });
    ASSERT_TRUE(editor->waitForText(std::string(TrayHarness::cleanedTranscript) + "\n")) << harness.log();
    // A bare `toggle` is logged under the same source as the hotkey; only `--source` changes the
    // name, as the stopping command does with "menu".
    EXPECT_THAT(harness.log(), HasSubstr("toggle source=carbon-hotkey"));
    EXPECT_THAT(harness.log(), HasSubstr("toggle source=menu"));
}

// Auto-repeat sends further presses while the keys are down. The hotkey toggles, so a repeat taken
// for a new press would stop the recording or start another; the two counts cover both cases. The
// recording is still running at the end, so TearDown also stops the program in the middle of one.
TEST_F(TrayApplicationTest, HoldingTheHotkeyStartsExactlyOneRecording) {
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    keys::down("ctrl+shift+space");
    std::this_thread::sleep_for(1200ms); // well past the auto-repeat delay
    keys::up("ctrl+shift+space");
    ASSERT_TRUE(harness.waitForLog("startRecording ok"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(harness.countInLog("startRecording requested"), 1u);
    EXPECT_EQ(harness.countInLog("finishRecording requested"), 0u);
    EXPECT_FALSE(anyModifierDown());
}

TEST_F(TrayApplicationTest, FocusMovedDuringTheRecordingComesBackBeforeThePaste) {
    auto editor = harness.openWindow("SorvaneEditor");
    auto other = harness.openWindow("SorvaneOther");
    // The window opened last may hold the focus, so the editor is made active before the recording
    // starts and its target is noted.
    editor->activate();
    ASSERT_TRUE(harness.start()) << harness.log();
    dictate([] { keys::tap("ctrl+shift+space"); },
            [&] {
                // Moved after the speech and before the stopping chord, so the program finds
                // another window in front when the recording ends.
                other->activate();
                keys::tap("ctrl+shift+space");
            });

    ASSERT_TRUE(editor->waitForText(std::string(TrayHarness::cleanedTranscript) + "\n")) << harness.log();
    EXPECT_EQ(other->text(), "");
    EXPECT_TRUE(editor->isActive());
    EXPECT_THAT(harness.log(), HasSubstr("finishRecording focusLost=true"));
    EXPECT_THAT(harness.log(), HasSubstr("restoreFocus app="));
    EXPECT_TRUE(harness.waitForLog("transcript popup show"));
}

TEST_F(TrayApplicationTest, TerminalWindowsGetCtrlShiftV) {
    auto terminal = harness.openWindow("Gnome-terminal");
    ASSERT_TRUE(harness.start()) << harness.log();
    dictateWithHotkey();
    ASSERT_TRUE(terminal->waitForText(std::string(TrayHarness::cleanedTranscript))) << harness.log();
    // Waiting for this line puts the counts below after the decision about the Return; a count of
    // 0 taken earlier would prove nothing.
    ASSERT_TRUE(harness.waitForLog("paste enter skipped for a terminal class=Gnome-terminal"))
        << harness.log();
    EXPECT_EQ(count(terminal->keys(), "Ctrl+Shift+V"), 1u);
    EXPECT_EQ(count(terminal->keys(), "Ctrl+V"), 0u);
    EXPECT_EQ(count(terminal->keys(), "Return"), 0u) << "a terminal gets no Return";
}

TEST_F(TrayApplicationTest, AHeldShiftDoesNotTurnThePasteIntoAnotherShortcut) {
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    // Started and stopped by command, so that no chord of the test presses or releases the Shift
    // this test is about.
    dictate([&] { harness.run({"toggle"}); },
            [&] {
                keys::down("shift");
                harness.run({"toggle"});
            });
    // Still held when the paste is due: it is cleared for the synthetic keys and never left stuck.
    ASSERT_TRUE(editor->waitForText(std::string(TrayHarness::cleanedTranscript) + "\n")) << harness.log();
    keys::up("shift");
    EXPECT_EQ(count(editor->keys(), "Ctrl+V"), 1u);
    EXPECT_EQ(count(editor->keys(), "Ctrl+Shift+V"), 0u);
    EXPECT_EQ(count(editor->keys(), "Return"), 1u);
    EXPECT_TRUE(waitUntil([] { return !anyModifierDown(); }, 2s));
}

// Dvorak has V on another key than the US layout, and the first group of "ru,us" has no Latin V,
// so a fixed US keycode would not give Ctrl+V in either. The layout is set before the program
// starts.
TEST_F(TrayApplicationTest, OtherLayoutsStillPaste) {
    for (const std::vector<std::string>& layout :
         {std::vector<std::string>{"us", "-variant", "dvorak"}, std::vector<std::string>{"ru,us"}}) {
        SCOPED_TRACE(layout.front());
        // A harness per layout gives each round an empty log, so the wait for "startRecording ok"
        // cannot be met by the round before.
        TrayHarness run;
        const LayoutGuard guard(layout);
        auto editor = run.openWindow("SorvaneEditor");
        ASSERT_TRUE(run.start()) << run.log();
        run.run({"toggle"});
        ASSERT_TRUE(run.waitForLog("startRecording ok"));
        SpeechPlayback speech;
        speech.finish();
        run.run({"toggle"});
        EXPECT_TRUE(editor->waitForText(std::string(TrayHarness::cleanedTranscript) + "\n"))
            << editor->text() << run.log();
        // TearDown looks only at the fixture's own harness, which this test never starts, so the
        // exit is checked here.
        EXPECT_TRUE(run.stop().has_value());
    }
}

TEST_F(TrayApplicationTest, AGrabHeldByAnotherProgramIsReportedAndTheOtherKeysWork) {
    // Another program holds Ctrl+Shift+Space (with and without the lock modifiers).
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    constexpr xcb_keycode_t spaceKeycode = 65;
    const std::uint16_t lock = XCB_MOD_MASK_LOCK, numLock = XCB_MOD_MASK_2;
    // A passive X grab matches the exact modifier state, so Caps Lock or Num Lock being on would
    // slip past a single grab. Four grabs cover neither, each alone and both together.
    for (const std::uint16_t locks :
         {std::uint16_t{0}, lock, numLock, static_cast<std::uint16_t>(lock | numLock)}) {
        xcb_grab_key(other, 1, root,
                     static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | locks),
                     spaceKeycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    // The grab requests are only queued. Waiting for the reply to a later request sends them and
    // makes sure the server has handled them; otherwise the program could start first and get the
    // chord itself.
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));

    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    EXPECT_THAT(harness.log(), HasSubstr("register Command+Shift+Space status=10"));
    EXPECT_THAT(harness.log(), HasSubstr("register F19 bridge status=0"));

    // A layout switch keeps the other keys grabbed.
    {
        // Here the layout changes while the program runs. The dictation uses F19 because the chord
        // belongs to the other connection, and the inner scope brings the US layout back before
        // the test ends.
        const LayoutGuard guard({"de"});
        dictate([] { keys::tapKeycode(f19Keycode); },
                [] {
                    std::this_thread::sleep_for(300ms);
                    keys::tapKeycode(f19Keycode);
                });
        EXPECT_TRUE(editor->waitForText(TrayHarness::cleanedTranscript)) << harness.log();
    }
    // Closing the connection releases its grabs, so it stays open until the dictation is over.
    xcb_disconnect(other);
}

TEST_F(TrayApplicationTest, SilenceIsDroppedWithoutARequest) {
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    keys::tap("ctrl+shift+space");
    ASSERT_TRUE(harness.waitForLog("startRecording ok"));
    std::this_thread::sleep_for(1500ms);
    keys::tap("ctrl+shift+space");
    ASSERT_TRUE(harness.waitForLog("process canceled empty audio before transcription")) << harness.log();
    // Leaves time for a late request or paste, since the checks below are for things that must not
    // happen. Warm-up HEAD requests are not part of requestCount.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(harness.groq().requestCount(), 0u);
    EXPECT_EQ(editor->text(), "");
    EXPECT_TRUE(harness.recordingFiles().empty());
}

TEST_F(TrayApplicationTest, AServerErrorShowsFailedAndPastesNothing) {
    // Set as the default and not queued once: a server error is tried again, and a single queued
    // 500 would let the second attempt succeed and paste.
    harness.groq().setDefaultResponse(testing::ScriptedResponse::json(500, R"({"error":"boom"})"));
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    dictateWithHotkey();
    ASSERT_TRUE(harness.waitForLog("process failed error=")) << harness.log();
    EXPECT_TRUE(harness.waitForLog("overlay show state=failed"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(editor->text(), "");
    EXPECT_EQ(harness.countInLog("paste command sent"), 0u);
}

TEST_F(TrayApplicationTest, NoSoundServerFailsTheStartAndTheNextToggleAfterItReturnsWorks) {
    // Both servers use this one path, because the program gets PULSE_SERVER at launch and must
    // find the second server at the same address.
    const std::filesystem::path socket = harness.root() / "pulse-native";
    auto server = std::make_unique<PrivatePulseServer>(PrivatePulseServer::Devices::nullSink, socket);
    auto editor = harness.openWindow("SorvaneEditor");
    harness.setExtraEnvironment({{"PULSE_SERVER", "unix:" + socket.string()}});
    ASSERT_TRUE(harness.start()) << harness.log();

    server->kill();
    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("startRecording failed")) << harness.log();
    EXPECT_TRUE(harness.waitForLog("overlay show state=failed"));

    server = std::make_unique<PrivatePulseServer>(PrivatePulseServer::Devices::nullSink, socket);
    // The failed start left no recording behind, so this toggle starts one instead of stopping
    // one. The next toggle ends it.
    harness.run({"toggle"});
    ASSERT_TRUE(harness.waitForLog("startRecording ok")) << harness.log();
    harness.run({"toggle"});
    // The private server's sink plays nothing: the silent recording is dropped, which shows that
    // a whole recording ran.
    EXPECT_TRUE(harness.waitForLog("process canceled empty audio before transcription")) << harness.log();
}

/// The visible windows of the keyring's unlock prompter (gcr-prompter, started by the bus).
std::vector<std::string> promptWindows() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A search fails when a window goes away while it runs: asked again.
        const ProcessResult found =
            runProcess({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"});
        // xdotool also exits with an error code when nothing matches, but then prints no error.
        // That counts as a valid answer, an empty list; only a failure with a message is tried
        // again.
        if (found.exitCode == 0 || found.err.empty()) {
            return testing::splitLines(found.out);
        }
        std::this_thread::sleep_for(100ms);
    }
    // Five failed searches look the same as no prompt. The test polls this function, so it simply
    // asks again.
    return {};
}

/// Locks the login keyring, as the desktop does after a while or when the screen locks.
void lockLoginKeyring() {
    // busctl takes the signature first and then the values: "ao" is an array of object paths, and
    // "1" its length, followed by the one path.
    const ProcessResult locked = runProcess({"busctl", "--user", "call", "org.freedesktop.secrets",
                                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                             "Lock", "ao", "1", "/org/freedesktop/secrets/collection/login"});
    ASSERT_EQ(locked.exitCode, 0) << locked.err;
}

TEST_F(TrayApplicationTest, ALockedKeyringAsksForItsPasswordWhileTheProgramGoesOn) {
    // The key lives in the login keyring only.
    std::filesystem::remove(harness.root() / "data" / "Sorvane" / "secrets.env");
    // Stored through the program's own command, which reads the key from standard input, so the
    // test covers the same entry that the tray application later looks up.
    ChildProcess store({SORVANE_BINARY, "key", "set"}, harness.environment());
    store.writeStdin(std::string(TrayHarness::canaryKey) + "\n");
    ASSERT_EQ(store.wait().exitCode, 0);
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    // Locked after the launch and before the dictation, so the key has to be fetched from a locked
    // keyring when the transcription needs it.
    lockLoginKeyring();

    dictate([&] { harness.run({"toggle"}); }, [&] { harness.run({"toggle"}); });
    ASSERT_TRUE(waitUntil([] { return !promptWindows().empty(); }, 30s)) << harness.log();
    const std::string prompt = promptWindows().front();

    // While the prompt waits for the password, the program takes toggles as ever.
    std::this_thread::sleep_for(6s); // longer than any limit on a keyring call that cannot prompt
    harness.run({"toggle"});
    EXPECT_TRUE(harness.waitForLog("startRecording ok", 10s, 2)) << harness.log();
    // The first recording is still waiting for its key, so no transcription may have begun
    // although a second recording is already running.
    EXPECT_EQ(harness.countInLog("process transcription begin"), 0u);

    // The typed keys go to whichever window has the focus, so --sync waits for the change before
    // the password is typed.
    runProcess({"xdotool", "windowfocus", "--sync", prompt});
    runProcess({"xdotool", "type", "--delay", "20", "sorvane-test"});
    runProcess({"xdotool", "key", "Return"});
    ASSERT_TRUE(harness.waitForLog("loaded Groq API key from Keychain", 30s)) << harness.log();
    EXPECT_TRUE(harness.waitForLog("paste command sent", 15s)) << harness.log();
    harness.run({"toggle"}); // the second recording: silent, so dropped
    EXPECT_TRUE(harness.waitForLog("process canceled empty audio before transcription")) << harness.log();
    // The keyring is not part of the harness folder, so the entry is removed here for the tests
    // that follow.
    runProcess({"secret-tool", "clear", "account", "groq-api-key"});
}

TEST_F(TrayApplicationTest, AnUnsafeRuntimeFolderStopsTheLaunchWithItsReason) {
    const std::filesystem::path open = harness.root() / "open-run";
    std::filesystem::create_directories(open / "Sorvane");
    // Set explicitly because create_directories is subject to the umask, which would normally take
    // the write bits for others away.
    std::filesystem::permissions(open / "Sorvane",
                                 std::filesystem::perms::all); // 0777: anyone could plant a socket
    harness.setExtraEnvironment({{"XDG_RUNTIME_DIR", open.string()}});
    // Uses run() and not start(), because the program is expected to end by itself: with exit code
    // 1, the reason on standard error and no launch line in the log.
    const ProcessResult result = harness.run({});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("sorvane: cannot start:"));
    EXPECT_EQ(harness.countInLog("app launched"), 0u);
}

TEST_F(TrayApplicationTest, LosingTheXServerEndsTheProgramWithoutHanging) {
    // A display of this test's own, so the shared one stays up.
    const int displayNumber = 700 + (::getpid() % 200);
    ChildProcess xvfb(
        {"Xvfb", ":" + std::to_string(displayNumber), "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    // Xvfb needs a moment before it accepts connections; a program started earlier would fail for
    // want of a display.
    ASSERT_TRUE(waitUntil(
        [&] {
            return runProcess({"xdpyinfo", "-display", ":" + std::to_string(displayNumber)}).exitCode == 0;
        },
        15s));
    harness.setExtraEnvironment({{"DISPLAY", ":" + std::to_string(displayNumber)}});
    ASSERT_TRUE(harness.start()) << harness.log();
    // SIGKILL gives the server no chance to shut down in order: its clients just lose their
    // connections.
    xvfb.sendSignal(SIGKILL);
    xvfb.wait();
    const std::optional<ProcessResult> result = harness.process()->waitFor(15s);
    ASSERT_TRUE(result.has_value()) << "still running after the X server went away";
    // Only death by a signal is ruled out; the exit code is left open, since losing the display is
    // not a normal end.
    EXPECT_EQ(result->termSignal, 0);
    // The exit handling (which undoes a mute a recording caused) ran on the way out.
    EXPECT_EQ(harness.countInLog("app will terminate"), 1u) << harness.log();
}

} // namespace
} // namespace sorvane::test
