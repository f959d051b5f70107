/*
 * Drives X11HotkeyController against a running X server: a separate keyboard driver types keys,
 * the controller's grabs bring them back as events on its own connection, and the emitted tags and
 * log lines are compared with the expected ones. That connection is pumped while a test runs the
 * watcher, so typed keys are checked after a short wait. Fn comes not through X but from a source
 * object, either scripted or reading a fake evdev device. The last tests cover a missing display,
 * a dying server, and a keyboard client typing over the connection that holds the grabs.
 */
#include "platform/linux/x11/X11HotkeyController.h"

#include "X11TestSupport.h"
#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/PollFileDescriptorWatcher.h"
#include "platform/linux/evdev/EvdevFnKeyWatcher.h"
#include "platform/linux/x11/X11Error.h"
#include "platform/linux/x11/X11KeyboardClient.h"
#include "support/ChildProcess.h"

#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::fakes::LogCapture;
using sorvane::testing::XKeyboardDriver;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// `rfind` with position 0 can match only at the start of the line, so this is a starts-with test
// that does not search the rest.
bool containsPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The controller's time source in these tests. It is real, monotonic time, so a test that needs
// the debounce to pass has to sleep through it.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// An Fn source that reports what the test says.
class ScriptedFnSource final : public FnKeySource {
public:
    // `sink` points at a function object owned by the test, which has to be alive when `start`
    // runs. The callback is stored there whatever `result` says, so a test can report Fn changes
    // even after a failed start.
    explicit ScriptedFnSource(StartResult result, std::function<void(bool)>* sink)
        : result_(std::move(result)), sink_(sink) {}
    StartResult start(std::function<void(bool)> onFnChanged) override {
        *sink_ = std::move(onFnChanged);
        return result_;
    }

private:
    StartResult result_;
    std::function<void(bool)>* sink_;
};

// Gives each test its own connection, pumped by `watcher`, and a keyboard driver that types from
// outside the controller. Lock state, layout and grabs live in the server rather than here, so
// tests that change the locks or the layout have to put them back.
class X11HotkeyControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection = std::make_shared<X11Connection>();
        connection->watch(watcher);
    }

    // The tag callback captures the fixture, so a controller must not outlive it; the tests keep
    // theirs in locals. Without an `fn` source the controller still handles the X keys, but
    // `registerFnKey` fails.
    std::unique_ptr<X11HotkeyController> makeController(std::unique_ptr<FnKeySource> fn = nullptr,
                                                        X11HotkeyController::Options options = {}) {
        return std::make_unique<X11HotkeyController>(
            connection, [this](const std::string& tag) { tags.push_back(tag); }, steadySeconds, std::move(fn),
            options);
    }

    // The order matters to callers: the registration report lists entries in it, so the toggle
    // chord is first, F19 is at index 1, and conversation mode adds F18 and then its chord.
    void registerAll(X11HotkeyController& controller) {
        controller.registerCommandShiftSpace();
        controller.registerF19Bridge();
        controller.registerConversationModeHotKey();
    }

    /// Lets the controller see what the server sent for the keys typed so far.
    void settle() {
        keyboard.sync();
        // A fixed wait instead of waiting for a tag, because many checks expect that no tag comes
        // at all.
        watcher.runFor(150ms);
    }

    // Clears the tags first, so the result holds what this chord alone caused. An empty result
    // means nothing arrived within the wait in `settle`.
    std::vector<std::string> typeAndCollect(const std::vector<xcb_keycode_t>& chord) {
        tags.clear();
        keyboard.chord(chord);
        settle();
        return tags;
    }

    LogCapture log;
    // Declared before `connection`, which is registered with it in `SetUp`, so it is destroyed
    // after the fixture has let go of the connection.
    fakes::PollFileDescriptorWatcher watcher;
    std::shared_ptr<X11Connection> connection;
    XKeyboardDriver keyboard;
    std::vector<std::string> tags;
};

TEST_F(X11HotkeyControllerTest, RegistersTheLaunchKeysWithStatusZero) {
    auto controller = makeController();
    registerAll(*controller);
    const auto lines = log.lines();
    // The log says Command and Option where the grabbed chords use Ctrl and Alt: this line belongs
    // to Ctrl+Shift+Space, and Cmd+Option+C below to Ctrl+Alt+C.
    EXPECT_TRUE(contains(lines, "register Command+Shift+Space status=0"));
    EXPECT_TRUE(contains(lines, "register F19 bridge status=0"));
    EXPECT_TRUE(contains(lines, "register conversation mode F18=0 Cmd+Option+C=0"));
    EXPECT_TRUE(contains(lines, "hotkeys detectable-auto-repeat=true"));
    EXPECT_TRUE(controller->detectableAutoRepeat());
    const auto report = controller->registrationReport();
    // Three registrations give four entries, since conversation mode takes both F18 and a chord.
    ASSERT_EQ(report.size(), 4u);
    for (const auto& entry : report) {
        EXPECT_EQ(entry.status, 0) << entry.name;
    }
    EXPECT_EQ(report[1].name, "F19");
    EXPECT_EQ(report[1].detail, "keycode=197");
}

TEST_F(X11HotkeyControllerTest, EachKeyGivesItsTagWhateverTheLockState) {
    auto controller = makeController();
    registerAll(*controller);
    const xcb_keycode_t ctrl = keyboard.keycode(XK_Control_L);
    const xcb_keycode_t shift = keyboard.keycode(XK_Shift_L);
    const xcb_keycode_t alt = keyboard.keycode(XK_Alt_L);
    const xcb_keycode_t space = keyboard.keycode(XK_space);
    const xcb_keycode_t cKey = keyboard.keycode(XK_c);
    const xcb_keycode_t capsLock = keyboard.keycode(XK_Caps_Lock);
    const xcb_keycode_t numLock = keyboard.keycode(XK_Num_Lock);
    struct Case {
        const char* name;
        std::vector<xcb_keycode_t> chord;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Ctrl+Shift+Space", {ctrl, shift, space}, {"carbon-hotkey"}},
        {"F18", {X11HotkeyController::f18Keycode}, {"fn-long-press"}},
        {"Ctrl+Alt+C", {ctrl, alt, cKey}, {"fn-long-press"}},
        {"F19 (on release)", {X11HotkeyController::f19Keycode}, {"f19-hotkey"}},
        {"Shift+Space is not a hotkey", {shift, space}, {}},
        {"Ctrl+Space is not a hotkey", {ctrl, space}, {}},
        {"Return is not grabbed while idle", {keyboard.keycode(XK_Return)}, {}},
    };
    // X matches a key grab against the exact modifier state, and CapsLock and NumLock count as
    // modifiers. A chord grabbed without them would go dead once a lock is on, so every case runs
    // under all four lock combinations.
    for (const std::vector<xcb_keycode_t>& locks :
         {std::vector<xcb_keycode_t>{}, {capsLock}, {numLock}, {capsLock, numLock}}) {
        for (xcb_keycode_t lock : locks) {
            keyboard.chord({lock}); // lock on
        }
        for (const Case& c : cases) {
            std::this_thread::sleep_for(300ms); // beyond the F19 debounce
            EXPECT_EQ(typeAndCollect(c.chord), c.expected)
                << c.name << " with " << locks.size() << " locks on";
        }
        // A second tap switches each lock off again. One left on would carry over into the next
        // combination and, since the server keeps it, into later tests.
        for (xcb_keycode_t lock : locks) {
            keyboard.chord({lock}); // lock off
        }
    }
}

TEST_F(X11HotkeyControllerTest, F19PressAloneEmitsNothingAndTheReleaseLogsTheHeldTime) {
    auto controller = makeController();
    controller->registerF19Bridge();
    // Press and release are sent apart, not as a chord, to look at the state while the key is
    // down.
    keyboard.press(X11HotkeyController::f19Keycode);
    settle();
    EXPECT_TRUE(tags.empty());
    EXPECT_TRUE(contains(log.lines(), "f19 key-down"));
    keyboard.release(X11HotkeyController::f19Keycode);
    settle();
    EXPECT_EQ(tags, std::vector<std::string>{"f19-hotkey"});
    EXPECT_TRUE(containsPrefix(log.lines(), "f19 key-up duration="));
}

TEST_F(X11HotkeyControllerTest, HeldChordGivesOneToggle) {
    // With detectable auto-repeat the server sends a held key as presses with no releases between
    // them; without it, each repeat is a release followed by a press. The controller has to see
    // one press in both streams.
    for (bool detectable : {true, false}) {
        auto controller = makeController(nullptr, X11HotkeyController::Options{detectable, {}});
        controller->registerCommandShiftSpace();
        ASSERT_EQ(controller->detectableAutoRepeat(), detectable);
        tags.clear();
        int spacePresses = 0; // what the server sent, to be sure it did repeat the key
        const int counter = connection->addEventHandler([&](const xcb_generic_event_t& event) {
            // The mask removes the top bit, which marks events sent by another client. The cast is
            // reached only once the type is known to be a key press, and the comparison adds 0 or
            // 1.
            spacePresses +=
                (event.response_type & 0x7f) == XCB_KEY_PRESS &&
                reinterpret_cast<const xcb_key_press_event_t&>(event).detail == keyboard.keycode(XK_space);
        });
        const xcb_keycode_t ctrl = keyboard.keycode(XK_Control_L);
        const xcb_keycode_t shift = keyboard.keycode(XK_Shift_L);
        const xcb_keycode_t space = keyboard.keycode(XK_space);
        keyboard.press(ctrl);
        keyboard.press(shift);
        keyboard.press(space);
        watcher.runFor(1200ms); // well past the server's auto-repeat delay
        keyboard.release(space);
        keyboard.release(shift);
        keyboard.release(ctrl);
        settle();
        // The handler refers to `spacePresses`, a local of this loop pass, so it has to be gone
        // before the pass ends; the connection lives on.
        connection->removeEventHandler(counter);
        EXPECT_GT(spacePresses, 3) << "the server did not auto-repeat; the test proves nothing";
        EXPECT_EQ(tags, std::vector<std::string>{"carbon-hotkey"}) << "detectable auto-repeat " << detectable;
    }
}

TEST_F(X11HotkeyControllerTest, ReturnIsGrabbedOnlyWhileRecording) {
    auto controller = makeController();
    const xcb_keycode_t enter = keyboard.keycode(XK_Return);
    controller->setRecordingActive(false); // not registered: nothing to withdraw, nothing logged
    EXPECT_TRUE(log.lines().size() == 1u); // the auto-repeat line only
    controller->setRecordingActive(true);
    controller->setRecordingActive(true);
    const auto lines = log.lines();
    // Counted rather than searched for, because the second `setRecordingActive(true)` must not
    // register the key again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "register Enter stop hotkey status=0"), 1);
    EXPECT_EQ(typeAndCollect({enter}), std::vector<std::string>{"enter-stop"});
    EXPECT_EQ(typeAndCollect({keyboard.keycode(XK_Shift_L), enter}), std::vector<std::string>{})
        << "Shift+Return is not the stop key";
    controller->setRecordingActive(false);
    EXPECT_TRUE(contains(log.lines(), "unregister Enter stop hotkey status=0"));
    // The same key that gave a tag above gives none once recording is over, so the grab is really
    // gone and not just logged as withdrawn.
    EXPECT_EQ(typeAndCollect({enter}), std::vector<std::string>{});
}

TEST_F(X11HotkeyControllerTest, KeyHeldByAnotherClientIsReportedAndTheOthersWork) {
    XKeyboardDriver other; // another program with its own grab
    const xcb_keycode_t space = other.keycode(XK_space);
    const std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
    // Asserted, since without this grab in place the conflict below would not exist. It covers
    // Ctrl+Shift alone and leaves the variants with a lock on free.
    ASSERT_EQ(other.connection().checkedStatus(
                  xcb_grab_key_checked(other.connection().get(), 1, other.connection().rootWindow(), mods,
                                       space, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
              0);
    auto controller = makeController();
    registerAll(*controller);
    // 10 is the X error code BadAccess, the server's answer when another client already holds the
    // same key and modifiers. It is passed on as the status, and the remaining keys are still
    // registered.
    EXPECT_TRUE(contains(log.lines(), "register Command+Shift+Space status=10"));
    EXPECT_TRUE(contains(log.lines(), "register F19 bridge status=0"));
    const auto report = controller->registrationReport();
    EXPECT_EQ(report.front().name, "Ctrl+Shift+Space");
    EXPECT_EQ(report.front().status, 10);
    EXPECT_EQ(typeAndCollect({X11HotkeyController::f18Keycode}), std::vector<std::string>{"fn-long-press"});
    // None of the Lock/NumLock variants stayed ours: the chord with CapsLock on is not taken.
    const xcb_keycode_t caps = keyboard.keycode(XK_Caps_Lock);
    // With CapsLock on, the chord no longer matches the other program's grab. If the controller
    // had kept the variants that did succeed, this would emit a tag.
    keyboard.chord({caps});
    EXPECT_EQ(typeAndCollect({keyboard.keycode(XK_Control_L), keyboard.keycode(XK_Shift_L), space}),
              std::vector<std::string>{});
    keyboard.chord({caps});
}

/// Grabs `keycode` with `modifiers` for another program (the driver's own connection).
int grabForAnotherClient(XKeyboardDriver& other, xcb_keycode_t keycode, std::uint16_t modifiers) {
    return other.connection().checkedStatus(
        xcb_grab_key_checked(other.connection().get(), 1, other.connection().rootWindow(), modifiers, keycode,
                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
}

TEST_F(X11HotkeyControllerTest, TheChosenKeysAreGrabbedInPlaceOfTheDefaults) {
    X11HotkeyController::Options options;
    options.chordFor = [](HotkeySettings::Action action) {
        switch (action) {
        // Each action gets its own chord. Conversation leaves the switch and takes the return
        // below it, which also gives the lambda a value on every path. F18 belongs to no action
        // here, so it stays grabbed beside the chosen chord.
        case HotkeySettings::Action::toggle:
            return *HotkeyChord::parse("Ctrl+Alt+K");
        case HotkeySettings::Action::toggleWithoutReturn:
            return *HotkeyChord::parse("Super+F9");
        case HotkeySettings::Action::conversation:
            break;
        }
        return *HotkeyChord::parse("Shift+Ctrl+comma");
    };
    auto controller = makeController(nullptr, options);
    registerAll(*controller);
    const xcb_keycode_t ctrl = keyboard.keycode(XK_Control_L);
    const xcb_keycode_t alt = keyboard.keycode(XK_Alt_L);
    const xcb_keycode_t shift = keyboard.keycode(XK_Shift_L);
    EXPECT_EQ(typeAndCollect({ctrl, alt, keyboard.keycode(XK_k)}), std::vector<std::string>{"carbon-hotkey"});
    EXPECT_EQ(typeAndCollect({ctrl, shift, keyboard.keycode(XK_comma)}),
              std::vector<std::string>{"fn-long-press"});
    tags.clear();
    // `typeAndCollect` would return after 150 ms, too early for this key, so the steps are written
    // out with a longer wait.
    keyboard.chord({keyboard.keycode(XK_Super_L), keyboard.keycode(XK_F9)});
    settle();
    watcher.runFor(600ms); // a tap is held back for a long press
    EXPECT_EQ(tags, std::vector<std::string>{"f19-hotkey"});
    EXPECT_EQ(typeAndCollect({ctrl, shift, keyboard.keycode(XK_space)}), std::vector<std::string>{})
        << "the default is not grabbed";
    EXPECT_EQ(typeAndCollect({X11HotkeyController::f18Keycode}), std::vector<std::string>{"fn-long-press"})
        << "F18 stays";
    std::vector<std::string> names;
    for (const auto& entry : controller->registrationReport()) {
        EXPECT_EQ(entry.status, 0) << entry.name;
        names.push_back(entry.name);
    }
    // Names come from the parsed chord, not from the text given: "Shift+Ctrl+comma" is reported as
    // "Ctrl+Shift+Comma", with the modifiers in a fixed order.
    EXPECT_EQ(names, (std::vector<std::string>{"Ctrl+Alt+K", "Super+F9", "F18", "Ctrl+Shift+Comma"}));
}

TEST_F(X11HotkeyControllerTest, ARebindMovesTheKeyAtOnceAndAKeyAnotherProgramHoldsIsRefused) {
    auto controller = makeController();
    registerAll(*controller);
    const xcb_keycode_t ctrl = keyboard.keycode(XK_Control_L);
    const xcb_keycode_t alt = keyboard.keycode(XK_Alt_L);
    const xcb_keycode_t shift = keyboard.keycode(XK_Shift_L);
    const xcb_keycode_t space = keyboard.keycode(XK_space);
    EXPECT_EQ(keyboard.keycode(XK_space), space);
    EXPECT_EQ(controller->keyNameOfKeycode(space), "space");
    EXPECT_EQ(controller->keyNameOfKeycode(keyboard.keycode(XK_c)), "c");

    // A successful rebind returns 0 and takes effect without registering again: the new chord
    // works at once, the old one stops, and the report shows the new name in the same place.
    ASSERT_EQ(controller->rebind(HotkeySettings::Action::toggle, *HotkeyChord::parse("Ctrl+Alt+J")), 0);
    EXPECT_EQ(typeAndCollect({ctrl, alt, keyboard.keycode(XK_j)}), std::vector<std::string>{"carbon-hotkey"});
    EXPECT_EQ(typeAndCollect({ctrl, shift, space}), std::vector<std::string>{});
    XKeyboardDriver other;
    EXPECT_EQ(grabForAnotherClient(other, space, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT), 0)
        << "the old key was let go";
    EXPECT_EQ(controller->registrationReport().front().name, "Ctrl+Alt+J");

    // A key another program holds: refused with the grab's status, the current key staying.
    const xcb_keycode_t m = keyboard.keycode(XK_m);
    // Mod1 is the modifier that Alt sets on this keyboard, so this takes Ctrl+Alt+M.
    ASSERT_EQ(grabForAnotherClient(other, m, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1), 0);
    EXPECT_EQ(controller->rebind(HotkeySettings::Action::toggle, *HotkeyChord::parse("Ctrl+Alt+M")), 10);
    EXPECT_TRUE(contains(log.lines(), "rebind key-toggle chord=Ctrl+Alt+M status=10"));
    // A refused rebind must leave the user with a working key, so the earlier chord still fires
    // and the report still shows it with status 0, not the status of the failed attempt.
    EXPECT_EQ(typeAndCollect({ctrl, alt, keyboard.keycode(XK_j)}), std::vector<std::string>{"carbon-hotkey"});
    EXPECT_EQ(controller->registrationReport().front().name, "Ctrl+Alt+J");
    EXPECT_EQ(controller->registrationReport().front().status, 0);

    // No key has the name: refused as well.
    EXPECT_EQ(controller->rebind(HotkeySettings::Action::conversation, *HotkeyChord::parse("Ctrl+NoSuchKey")),
              -2);
    EXPECT_EQ(typeAndCollect({ctrl, alt, keyboard.keycode(XK_c)}), std::vector<std::string>{"fn-long-press"});

    // Back to the default F19, by keycode.
    ASSERT_EQ(controller->rebind(HotkeySettings::Action::toggleWithoutReturn, *HotkeyChord::parse("Ctrl+F8")),
              0);
    ASSERT_EQ(controller->rebind(HotkeySettings::Action::toggleWithoutReturn, *HotkeyChord::parse("F19")), 0);
    EXPECT_EQ(controller->registrationReport()[1].detail, "keycode=197");
}

TEST_F(X11HotkeyControllerTest, LayoutSwitchesKeepEveryGrab) {
    // The layout belongs to the server, not to this test. The guard is declared before the
    // controller and therefore destroyed after it.
    sorvane::testing::LayoutGuard restoreLayout;
    auto controller = makeController();
    registerAll(*controller);
    const xcb_keycode_t qwertyC = keyboard.keycode(XK_c);
    // `qwertyC` stays the fixed reference, while `grabbedC` follows the keycode the controller
    // holds from one case to the next.
    xcb_keycode_t grabbedC = qwertyC;
    struct Case {
        const char* name;
        std::vector<std::string> setxkbmap;
        bool cMoves;
    };
    const Case cases[] = {
        {"Dvorak moves C", {"-layout", "us", "-variant", "dvorak"}, true},
        {"Cyrillic first: C is found in the second group", {"-layout", "ru,us", "-variant", ","}, false},
        {"back to us", {"-layout", "us", "-variant", ""}, false},
    };
    for (const Case& c : cases) {
        // Only the lines from this layout switch should count, not a regrab from the case before.
        log.clear();
        sorvane::testing::setKeyboardLayout(c.setxkbmap);
        settle();
        const xcb_keycode_t cKey = keyboard.keycode(XK_c);
        EXPECT_EQ(cKey != qwertyC, c.cMoves) << c.name;
        // A regrab is due when C differs from the key held now, not from the qwerty one. Dvorak
        // moves C, so a line is expected. The second case brings C back to its qwerty key, which
        // differs from the Dvorak one, so another is expected. The last case leaves it there, so
        // none is.
        EXPECT_EQ(contains(log.lines(), "regrab Ctrl+Alt+C keycode=" + std::to_string(cKey) + " status=0"),
                  cKey != grabbedC)
            << c.name;
        grabbedC = cKey;
        // Space keeps its keycode in all these layouts, so its grab must be left alone.
        EXPECT_FALSE(containsPrefix(log.lines(), "regrab Ctrl+Shift+Space")) << c.name;
        const xcb_keycode_t ctrl = keyboard.keycode(XK_Control_L);
        EXPECT_EQ(typeAndCollect({ctrl, keyboard.keycode(XK_Alt_L), cKey}),
                  std::vector<std::string>{"fn-long-press"})
            << c.name;
        EXPECT_EQ(typeAndCollect({ctrl, keyboard.keycode(XK_Shift_L), keyboard.keycode(XK_space)}),
                  std::vector<std::string>{"carbon-hotkey"})
            << c.name;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(typeAndCollect({X11HotkeyController::f19Keycode}), std::vector<std::string>{"f19-hotkey"})
            << c.name;
    }
}

TEST_F(X11HotkeyControllerTest, DestroyingTheControllerReleasesEveryGrab) {
    {
        // The inner scope ends the controller while the fixture's connection stays open. The
        // server drops a client's grabs when its connection closes, so here they can only be gone
        // because the controller released them.
        auto controller = makeController();
        registerAll(*controller);
        controller->setRecordingActive(true);
    }
    XKeyboardDriver other;
    xcb_connection_t* c = other.connection().get();
    const xcb_window_t root = other.connection().rootWindow();
    const std::vector<std::pair<xcb_keycode_t, std::uint16_t>> keys{
        {other.keycode(XK_space), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT},
        {X11HotkeyController::f19Keycode, 0},
        {X11HotkeyController::f18Keycode, 0},
        {other.keycode(XK_c), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1},
        {other.keycode(XK_Return), 0},
    };
    for (const auto& [key, mods] : keys) {
        // Another client is granted a grab only if nobody else holds that key and modifier set, so
        // status 0 shows that the key is free.
        EXPECT_EQ(other.connection().checkedStatus(
                      xcb_grab_key_checked(c, 1, root, mods, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
                  0)
            << "keycode " << int(key);
    }
}

TEST_F(X11HotkeyControllerTest, FnKeyOutcomesAndEvents) {
    using Outcome = FnKeySource::StartResult::Outcome;
    struct Case {
        const char* name;
        FnKeySource::StartResult result;
        bool expected;
        std::vector<std::string> lines;
    };
    // Having no keyboard with an Fn key is not a failure: registration returns true and ends with
    // an ok line whose device list is empty. Only `failed` returns false, and it logs each problem
    // the source reported.
    const Case cases[] = {
        {"watching",
         {Outcome::watching, {}, {"/dev/input/event4"}},
         true,
         {"register direct Fn event tap begin", "register direct Fn event tap ok devices=/dev/input/event4"}},
        {"no Fn keyboard",
         {Outcome::noFnKeyboard, {}, {}},
         true,
         {"register direct Fn event tap begin", "register direct Fn event tap: no keyboard reports an Fn key",
          "register direct Fn event tap ok devices="}},
        {"cannot open",
         {Outcome::failed, {"/dev/input/event3: Permission denied — add the user to the 'input' group"}, {}},
         false,
         {"register direct Fn event tap begin", "register direct Fn event tap failed",
          "register direct Fn event tap: /dev/input/event3: Permission denied — add the user to the 'input' "
          "group"}},
    };
    for (const Case& c : cases) {
        std::function<void(bool)> fn;
        auto controller = makeController(std::make_unique<ScriptedFnSource>(c.result, &fn));
        // Creating the controller already logs its auto-repeat line, which would break the exact
        // comparison below.
        log.clear();
        EXPECT_EQ(controller->registerFnKey(), c.expected) << c.name;
        EXPECT_EQ(log.lines(), c.lines) << c.name;
        EXPECT_EQ(controller->registrationReport().back().name, "Fn");
        tags.clear();
        // Press and release follow at once, which makes a tap. The cases run well within one
        // debounce window of each other and each still emits, because every controller keeps its
        // own timing.
        fn(true);
        fn(false);
        EXPECT_EQ(tags, std::vector<std::string>{"direct-fn-eventtap"}) << c.name;
    }
}

TEST_F(X11HotkeyControllerTest, FnFromAnEvdevKeyboardTogglesAndSharesTheF19Debounce) {
    sorvane::testing::TemporaryFolder folder;
    EvdevFnKeyWatcher::Paths paths{folder.path() / "devices", folder.path() / "input"};
    std::filesystem::create_directories(paths.deviceDirectory);
    // A device listing with one keyboard, handled by event9. The watcher has to find that name
    // here and join it to the device directory, and the ok line below shows the resulting path.
    sorvane::testing::writeFile(
        paths.devicesFile,
        "N: Name=\"Apple Keyboard\"\nH: Handlers=sysrq kbd event9\nB: KEY=10000 0 0 0 0 0 0 0\n\n");
    const auto node = paths.deviceDirectory / "event9";
    // A FIFO takes the place of the device node: the watcher reads the same `input_event` records
    // from it as from a real keyboard.
    ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
    // On Linux, opening a FIFO for reading and writing does not block while there is no reader.
    // Holding it open also keeps the watcher from seeing an end of file between events.
    const int writer = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto fn = [&](int value) {
        input_event event{};
        event.type = EV_KEY;
        event.code = EvdevFnKeyWatcher::keyFn;
        event.value = value;
        // The whole record goes out in one write, far below the size up to which pipe writes are
        // atomic, so the reader never gets half an event.
        ASSERT_EQ(::write(writer, &event, sizeof event), static_cast<ssize_t>(sizeof event));
    };

    auto controller = makeController(std::make_unique<EvdevFnKeyWatcher>(watcher, paths));
    controller->registerF19Bridge();
    EXPECT_TRUE(controller->registerFnKey());
    EXPECT_TRUE(contains(log.lines(), "register direct Fn event tap ok devices=" + node.string()));

    fn(1);
    fn(0);
    ASSERT_TRUE(watcher.runUntil([&] { return !tags.empty(); }, 3s));
    EXPECT_EQ(tags, std::vector<std::string>{"direct-fn-eventtap"});
    // F19 right after the Fn tap is the same press arriving twice (a key remapper): dropped.
    keyboard.chord({X11HotkeyController::f19Keycode});
    settle();
    EXPECT_EQ(tags, std::vector<std::string>{"direct-fn-eventtap"});
    ::close(writer);
}

TEST_F(X11HotkeyControllerTest, NoFnSourceFailsTheRegistration) {
    // No Fn source is passed, so there is nothing to start and registration reports failure
    // instead of quietly doing without the key.
    auto controller = makeController();
    log.clear();
    EXPECT_FALSE(controller->registerFnKey());
    EXPECT_TRUE(contains(log.lines(), "register direct Fn event tap failed"));
}

TEST(X11ConnectionTest, NoDisplayIsSaidClearly) {
    struct Case {
        std::optional<std::string> display;
        const char* expected;
    };
    const std::string saved = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    // The first case gives no display name, which makes the connection fall back to this variable;
    // the second names a display itself and does not depend on it.
    unsetenv("DISPLAY");
    const Case cases[] = {{std::nullopt, "no X display: DISPLAY is not set"},
                          {":4999", "no X display: cannot connect to the X server at \":4999\""}};
    for (const Case& c : cases) {
        try {
            X11Connection connection(c.display);
            // Reached only if the constructor did not throw, which would otherwise let the case
            // pass unnoticed.
            ADD_FAILURE() << "connected to " << c.display.value_or("$DISPLAY");
        } catch (const X11Error& error) {
            EXPECT_EQ(error.kind(), X11Error::Kind::noDisplay);
            EXPECT_EQ(std::string(error.what()), c.expected);
        }
    }
    // The environment is shared by the whole process, and later tests need the variable to reach
    // their server.
    setenv("DISPLAY", saved.c_str(), 1);
}

TEST(X11ConnectionTest, LostServerIsReportedOnceAndNothingSpinsOrBlocks) {
    // A server of its own, because the test kills it and the other tests go on using theirs.
    sorvane::testing::PrivateXServer server;
    auto connection = server.connection();
    ASSERT_TRUE(connection);
    fakes::PollFileDescriptorWatcher watcher;
    int lost = 0;
    connection->setConnectionLostHandler([&] { ++lost; });
    connection->watch(watcher);
    LogCapture log;
    std::vector<std::string> tags;
    auto controller = std::make_unique<X11HotkeyController>(
        connection, [&](const std::string& tag) { tags.push_back(tag); }, steadySeconds, nullptr);
    controller->registerCommandShiftSpace();
    EXPECT_TRUE(contains(log.lines(), "register Command+Shift+Space status=0"));

    server.kill();
    EXPECT_TRUE(watcher.runUntil([&] { return lost > 0; }, 5s));
    EXPECT_EQ(watcher.watchCount(), 0u) << "the dead descriptor is no longer watched";
    // More time for a second report to show up; the count has to stay at one.
    watcher.runFor(100ms);
    EXPECT_EQ(lost, 1);
    // Registering after the loss must return instead of waiting for a reply that cannot come. The
    // status is -1, neither an X error code nor the -2 given for an unknown key name.
    controller->setRecordingActive(true);
    EXPECT_TRUE(contains(log.lines(), "register Enter stop hotkey status=-1"));
    controller.reset(); // tears down without an error on the dead connection
    EXPECT_EQ(lost, 1);
}

// The keyboard client and the global keys share one connection; what it types must neither be
// taken by our own grabs nor be mistaken for the user's keys.
class SyntheticKeysAndGrabsTest : public X11HotkeyControllerTest {
protected:
    /// Ctrl+Shift+Space pressed, the modifiers let go first, the space still down: the key grab
    /// that the press activated holds the whole keyboard for this connection until then.
    void pressTheHotkeyAndLetGoOfItsModifiers() {
        keyboard.press(control);
        keyboard.press(shift);
        keyboard.press(space);
        keyboard.release(shift);
        keyboard.release(control);
        settle();
    }

    sorvane::testing::TemporaryFolder folder;
    const std::string text = "共有接続";
    // These initialisers use `keyboard` from the base class, which is built before the members
    // here. They run before `SetUp`, so they must not touch `connection`.
    const xcb_keycode_t control = keyboard.keycode(XK_Control_L);
    const xcb_keycode_t shift = keyboard.keycode(XK_Shift_L);
    const xcb_keycode_t space = keyboard.keycode(XK_space);
};

TEST_F(SyntheticKeysAndGrabsTest, PasteReachesTheWindowWhileTheHotkeysKeyIsStillHeld) {
    auto controller = makeController();
    registerAll(*controller);
    sorvane::testing::TestWindowProcess window(*connection, "SorvaneTestWindow", "held space",
                                               folder.path() / "held", text);
    pressTheHotkeyAndLetGoOfItsModifiers();
    EXPECT_EQ(tags, std::vector<std::string>{"carbon-hotkey"});

    // Built on the controller's connection, not one of its own, because the active grab described
    // above belongs to that connection.
    X11KeyboardClient client(connection);
    client.sendPaste();
    EXPECT_TRUE(window.waitForText(text)) << "text: " << window.text();
    // Space is let go only after the text has arrived, so the paste cannot have depended on the
    // release. Neither the typed paste keys nor this release may add a second tag.
    keyboard.release(space);
    settle();
    EXPECT_EQ(tags, std::vector<std::string>{"carbon-hotkey"});
}

// The space let go a moment after the paste began (a fast transcription): the paste waits for
// it, so its release comes to the grab it belongs to, and the next Ctrl+Shift+Space toggles
// again instead of being taken for an auto-repeat of a key still down.
TEST_F(SyntheticKeysAndGrabsTest, TheHotkeysKeyLetGoWhileThePasteWaitsLeavesTheNextPressWorking) {
    auto controller = makeController();
    registerAll(*controller);
    sorvane::testing::TestWindowProcess window(*connection, "SorvaneTestWindow", "late space",
                                               folder.path() / "late", text);
    pressTheHotkeyAndLetGoOfItsModifiers();
    ASSERT_EQ(tags, std::vector<std::string>{"carbon-hotkey"});

    X11KeyboardClient client(connection);
    // The release has to come from another thread because `sendPaste` keeps this one busy. The
    // join comes before the next use of `keyboard`, so the two threads never type at the same
    // time.
    std::thread user([&] {
        std::this_thread::sleep_for(150ms);
        keyboard.release(space);
    });
    client.sendPaste();
    user.join();
    EXPECT_TRUE(window.waitForText(text)) << "text: " << window.text();
    settle();
    EXPECT_EQ(typeAndCollect({control, shift, space}), std::vector<std::string>{"carbon-hotkey"});
}

TEST_F(SyntheticKeysAndGrabsTest, OurOwnReturnIsNotTheStopKeyButTheUsersIs) {
    auto controller = makeController();
    controller->setRecordingActive(true); // a newer recording runs while an earlier text is delivered
    sorvane::testing::TestWindowProcess window(*connection, "SorvaneTestWindow", "own return",
                                               folder.path() / "return", text);
    X11KeyboardClient client(connection);
    client.sendPaste();
    client.sendEnter();
    // Gives the controller time to receive the synthetic Return, if it were to get it, before the
    // tags are checked.
    settle();
    EXPECT_TRUE(window.waitForText(text + "\n")) << "text: " << window.text();
    EXPECT_EQ(tags, std::vector<std::string>{}) << "the synthetic Return stopped the recording";
    // The real key still stops the recording, so the grab is in place again after the client has
    // typed.
    EXPECT_EQ(typeAndCollect({keyboard.keycode(XK_Return)}), std::vector<std::string>{"enter-stop"});
}

} // namespace
} // namespace sorvane
