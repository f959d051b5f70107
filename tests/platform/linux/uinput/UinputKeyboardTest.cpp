/*
 * Checks how paste chords turn into kernel key events for a virtual uinput keyboard, and how
 * making that keyboard fails. The first tests need no device: a KeyChord is expanded into press
 * and release steps, uinputEvents turns the steps into events, and the declared key list is
 * compared. The others construct a UinputKeyboard on a path or with a chord that has to be
 * refused, or call uinputOpenError directly, and then read the kind and the text of the
 * UinputError.
 */
#include "platform/linux/uinput/UinputKeyboard.h"

#include "support/ChildProcess.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <string>

namespace sorvane {
namespace {

using testing::TemporaryFolder;
using testing::writeFile;

// For EV_KEY the kernel reads value 1 as a press and 0 as a release.
UinputEvent key(std::uint16_t code, bool down) {
    return {EV_KEY, code, down ? 1 : 0};
}
// SYN_REPORT ends a packet: a reader takes the events since the previous report as one change.
const UinputEvent report{EV_SYN, SYN_REPORT, 0};

// The steps are compared in order, since V must go down and up while the modifiers are held. For
// the terminal chord that is Ctrl, Shift, V down, then V, Shift, Ctrl up.
TEST(KeyChordTest, ModifiersEncloseTheKeyAndComeUpInReverse) {
    using Step = KeyChord::Step;
    EXPECT_EQ(
        KeyChord::paste().steps(),
        (std::vector<Step>{{KEY_LEFTCTRL, true}, {KEY_V, true}, {KEY_V, false}, {KEY_LEFTCTRL, false}}));
    EXPECT_EQ(KeyChord::terminalPaste().steps(), (std::vector<Step>{{KEY_LEFTCTRL, true},
                                                                    {KEY_LEFTSHIFT, true},
                                                                    {KEY_V, true},
                                                                    {KEY_V, false},
                                                                    {KEY_LEFTSHIFT, false},
                                                                    {KEY_LEFTCTRL, false}}));
    EXPECT_EQ(KeyChord::returnKey().steps(), (std::vector<Step>{{KEY_ENTER, true}, {KEY_ENTER, false}}));
}

// Each step becomes two events, the key and then a report, so the four steps of Ctrl+V give eight
// events and the six of Ctrl+Shift+V give twelve. Without the report in between, the press and the
// release of V would share one packet.
TEST(UinputEventsTest, EveryKeyStepIsItsOwnReport) {
    struct Case {
        const char* name;
        KeyChord chord;
        std::vector<UinputEvent> events;
    };
    const std::vector<Case> cases = {
        {"Ctrl+V",
         KeyChord::paste(),
         {key(KEY_LEFTCTRL, true), report, key(KEY_V, true), report, key(KEY_V, false), report,
          key(KEY_LEFTCTRL, false), report}},
        {"Return", KeyChord::returnKey(), {key(KEY_ENTER, true), report, key(KEY_ENTER, false), report}},
        {"Ctrl+Shift+V",
         KeyChord::terminalPaste(),
         {key(KEY_LEFTCTRL, true), report, key(KEY_LEFTSHIFT, true), report, key(KEY_V, true), report,
          key(KEY_V, false), report, key(KEY_LEFTSHIFT, false), report, key(KEY_LEFTCTRL, false), report}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uinputEvents(c.chord), c.events) << c.name;
    }
}

// The kernel drops key codes that a uinput device did not declare, so a chord with a new key needs
// that key in this list too. The comparison also fixes the order.
TEST(UinputEventsTest, TheKeyboardDeclaresThePasteKeysAndNoOthers) {
    EXPECT_EQ(uinputKeyboardKeys(),
              (std::vector<std::uint16_t>{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V, KEY_ENTER, KEY_INSERT}));
}

TEST(UinputKeyboardTest, AMissingDeviceIsRefusedWithTheUdevRule) {
    TemporaryFolder folder;
    UinputKeyboard::Options options;
    // The folder exists but nothing is created under this name, so the path itself is what is
    // missing.
    options.devicePath = folder.path() / "uinput";
    try {
        UinputKeyboard keyboard(options);
        // Reached when the constructor did not throw; without it a keyboard that was accepted
        // would let the test pass.
        FAIL() << "a keyboard was made on a missing device";
    } catch (const UinputError& error) {
        EXPECT_EQ(error.kind(), UinputError::Kind::missingDevice);
        const std::string text = error.what();
        EXPECT_NE(text.find(options.devicePath.string()), std::string::npos) << text;
        // The rule is matched character for character, so a change to its group or mode in the
        // message must be made here too.
        EXPECT_NE(text.find(R"(KERNEL=="uinput", GROUP="input", MODE="0660", OPTIONS+="static_node=uinput")"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("input group"), std::string::npos) << text;
        EXPECT_NE(text.find("modprobe uinput"), std::string::npos) << text;
    }
}

// Being able to open a path is not proof of a uinput device: /dev/null opens for writing and must
// still be refused as notUinput.
TEST(UinputKeyboardTest, WhatIsNotAUinputDeviceIsRefused) {
    TemporaryFolder folder;
    const struct {
        const char* name;
        std::filesystem::path path;
    } cases[] = {
        {"regular file", folder.path() / "plain"},
        {"folder", folder.path()},
        {"character device that is not uinput", "/dev/null"},
    };
    // The table above holds just the path. The file has to exist before the loop, or the first
    // case would be about a missing device.
    writeFile(folder.path() / "plain", "");
    for (const auto& c : cases) {
        UinputKeyboard::Options options;
        options.devicePath = c.path;
        try {
            UinputKeyboard keyboard(options);
            // ADD_FAILURE records the failure and lets the remaining cases run, where FAIL would
            // leave the test.
            ADD_FAILURE() << c.name << ": a keyboard was made";
        } catch (const UinputError& error) {
            EXPECT_EQ(error.kind(), UinputError::Kind::notUinput) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos) << error.what();
        }
    }
    // The regular file was only looked at, never written.
    EXPECT_EQ(testing::readFile(folder.path() / "plain"), "");
}

TEST(UinputKeyboardTest, OpenFailuresNameTheirCause) {
    // Root may write any file, so permission errors are checked on the mapping itself.
    struct Case {
        int errorNumber;
        UinputError::Kind kind;
        bool namesTheRule;
    };
    // ENODEV counts as missing like ENOENT: the node may exist with no driver behind it. The last
    // column tells whether the text carries the udev rule and the usermod command; a folder at the
    // path gets neither, as permissions would not help there.
    const Case cases[] = {
        {ENOENT, UinputError::Kind::missingDevice, true},
        {ENODEV, UinputError::Kind::missingDevice, true},
        {EACCES, UinputError::Kind::permissionDenied, true},
        {EPERM, UinputError::Kind::permissionDenied, true},
        {EISDIR, UinputError::Kind::notUinput, false},
    };
    for (const Case& c : cases) {
        const UinputError error = uinputOpenError("/dev/uinput", c.errorNumber);
        EXPECT_EQ(error.kind(), c.kind) << c.errorNumber;
        const std::string text = error.what();
        // rfind with position 0 can match at the start alone, so this tests for a prefix.
        EXPECT_EQ(text.rfind("cannot open /dev/uinput: ", 0), 0u) << text;
        EXPECT_EQ(text.find("static_node=uinput") != std::string::npos, c.namesTheRule) << text;
        EXPECT_EQ(text.find("usermod -aG input") != std::string::npos, c.namesTheRule) << text;
    }
}

// The path does not exist either, so opening it would give missingDevice. Getting deviceFailed
// shows that the chord was checked first; KEY_C is not among the declared keys.
TEST(UinputKeyboardTest, APasteChordWithUndeclaredKeysIsRefusedBeforeTheDeviceIsOpened) {
    UinputKeyboard::Options options;
    options.devicePath = "/nonexistent/uinput";
    options.pasteChord = KeyChord{{KeyChord::leftControl}, KEY_C};
    try {
        UinputKeyboard keyboard(options);
        FAIL() << "a keyboard was made";
    } catch (const UinputError& error) {
        EXPECT_EQ(error.kind(), UinputError::Kind::deviceFailed) << error.what();
    }
}

} // namespace
} // namespace sorvane
