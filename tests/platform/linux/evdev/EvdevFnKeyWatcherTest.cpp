/*
 * Checks the parser of the kernel's input device listing and the Fn key watcher built on it, with
 * no real keyboard. The watcher tests lay out a listing and FIFOs in a temporary folder, create
 * and start the watcher, then write input_event records into the FIFOs. A polling loop that the
 * test itself runs lets the watcher read them, and each reported Fn transition is appended to a
 * shared vector. Tests therefore run the poller before they look at that vector.
 */
#include "platform/linux/evdev/EvdevFnKeyWatcher.h"

#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/PollFileDescriptorWatcher.h"
#include "platform/linux/evdev/InputDeviceList.h"
#include "support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using Outcome = FnKeySource::StartResult::Outcome;
using sorvane::fakes::LogCapture;
using sorvane::testing::readFile;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;

const std::filesystem::path fixture = std::filesystem::path(SORVANE_FIXTURES_DIR) / "input" / "devices";

/// A block of /proc/bus/input/devices for a keyboard with the Fn key on `handler`.
std::string fnKeyboardBlock(const std::string& name, const std::string& handler) {
    // The KEY words are hexadecimal with the highest first, so the last of the eight holds codes 0
    // to 63 and the first holds 448 to 511. 10000 sets bit 16 of that first word: 448 + 16 = 464,
    // which is KEY_FN. The closing blank line ends the block, so blocks can be joined with +.
    return "I: Bus=0003 Vendor=05ac Product=0267 Version=0110\nN: Name=\"" + name +
           "\"\nH: Handlers=sysrq kbd " + handler +
           " \nB: EV=12001f\nB: KEY=10000 0 0 0 1007b00011007 ff9f207ac14057ff febeffdfffefffff "
           "fffffffffffffffe\n\n";
}

TEST(InputDeviceList, FindsTheKeyboardsThatReportFn) {
    // The word size is passed explicitly, so the result does not depend on the machine that runs
    // the test.
    const auto devices = parseInputDevices(readFile(fixture), 64);
    // Fatal on purpose: the loop below indexes `expected`, which has four entries, by the parsed
    // device's position.
    ASSERT_EQ(devices.size(), 4u);
    struct Expected {
        const char* name;
        const char* handler;
        bool fn;
    };
    const Expected expected[] = {{"Power Button", "event0", false},
                                 {"AT Translated Set 2 keyboard", "event3", false},
                                 {"Apple Inc. Magic Keyboard", "event5", true},
                                 {"Logitech USB Receiver Mouse", "event6", false}};
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].name, expected[i].name);
        EXPECT_EQ(devices[i].eventHandler(), std::optional<std::string>(expected[i].handler))
            << expected[i].name;
        EXPECT_EQ(devices[i].hasKey(EvdevFnKeyWatcher::keyFn), expected[i].fn) << expected[i].name;
    }
    // Codes from other words of the bitmap: KEY_A (30) lies in the last word, while BTN_LEFT (272
    // = 4 * 64 + 16) is bit 16 of the fifth word from the right.
    EXPECT_TRUE(devices[1].hasKey(KEY_A));
    EXPECT_FALSE(devices[3].hasKey(KEY_A));
    EXPECT_TRUE(devices[3].hasKey(BTN_LEFT));
}

TEST(InputDeviceList, OddInput) {
    struct Case {
        const char* name;
        std::string text;
        unsigned bitsPerWord;
        bool fn;
        std::optional<std::string> handler;
    };
    // Fn needs a different word count per word size: 464 = 14 * 32 + 16, so fourteen zero words
    // follow 10000 here, against seven with 64-bit words. A bitmap that cannot be read still
    // leaves the device in the list, only without the key, and "eventx" does not count as an event
    // handler.
    const Case cases[] = {
        {"32-bit kernel words",
         "N: Name=\"k\"\nH: Handlers=kbd event2\nB: KEY=10000 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", 32, true,
         "event2"},
        {"malformed bitmap", "N: Name=\"k\"\nH: Handlers=kbd event2\nB: KEY=zz 0\n", 64, false, "event2"},
        {"no event handler", "N: Name=\"k\"\nH: Handlers=kbd eventx js0\nB: KEY=10000 0 0 0 0 0 0 0\n", 64,
         true, std::nullopt},
        {"no key line", "N: Name=\"k\"\nH: Handlers=event9\n", 64, false, "event9"},
    };
    for (const Case& c : cases) {
        const auto devices = parseInputDevices(c.text, c.bitsPerWord);
        ASSERT_EQ(devices.size(), 1u) << c.name;
        EXPECT_EQ(devices[0].hasKey(EvdevFnKeyWatcher::keyFn), c.fn) << c.name;
        EXPECT_EQ(devices[0].eventHandler(), c.handler) << c.name;
    }
    EXPECT_TRUE(parseInputDevices("").empty());
}

/// A fake /proc/bus/input/devices and /dev/input in a temporary folder; device nodes are FIFOs
/// the test writes `struct input_event` records into.
class EvdevFnKeyWatcherTest : public ::testing::Test {
protected:
    // Creates only the directory. The listing stays absent until a test writes it, which is itself
    // one of the cases.
    EvdevFnKeyWatcherTest() {
        paths.devicesFile = folder.path() / "devices";
        paths.deviceDirectory = folder.path() / "input";
        std::filesystem::create_directories(paths.deviceDirectory);
    }
    ~EvdevFnKeyWatcherTest() override {
        for (auto& [name, fd] : writers) {
            ::close(fd);
        }
    }

    /// Creates the node and keeps its writing end open (a keyboard that is plugged in).
    void plugIn(const std::string& handler) {
        const auto path = paths.deviceDirectory / handler;
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Opening a FIFO for writing alone would block until a reader comes; on Linux O_RDWR
        // returns at once, so a keyboard can be plugged in before the watcher exists.
        writers[handler] = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writers[handler], 0);
    }
    void unplug(const std::string& handler) {
        // The reader sees the end of the stream, as it sees ENODEV from a removed keyboard.
        ::close(writers[handler]);
        // Erased so that the destructor does not close the same descriptor number a second time.
        writers.erase(handler);
    }
    void send(const std::string& handler, std::vector<input_event> events) {
        const auto bytes = events.size() * sizeof(input_event);
        // at() throws for a handler that was never plugged in, where [] would quietly add
        // descriptor 0.
        ASSERT_EQ(::write(writers.at(handler), events.data(), bytes), static_cast<ssize_t>(bytes));
    }
    // `value` follows evdev: 1 is a press, 0 a release and 2 an auto-repeat.
    static input_event key(unsigned code, int value) {
        input_event e{};
        e.type = EV_KEY;
        e.code = static_cast<std::uint16_t>(code);
        e.value = value;
        return e;
    }
    static input_event sync() {
        input_event e{};
        e.type = EV_SYN;
        return e;
    }
    // Sends the key as a keyboard does, between a scan code record and a sync record, so the
    // watcher also has to pass over records that are not keys.
    void fn(const std::string& handler, int value) {
        send(handler, {input_event{.time = {}, .type = EV_MSC, .code = MSC_SCAN, .value = 0x70000},
                       key(EvdevFnKeyWatcher::keyFn, value), sync()});
    }

    // Call makeSource() first; `source` is null until then.
    FnKeySource::StartResult start() {
        return source->start([this](bool down) { changes.push_back(down); });
    }
    // Returns as soon as `count` changes have come, so it does not prove that no more follow.
    // Tests compare the whole vector afterwards.
    bool waitForChanges(std::size_t count) {
        return poller.runUntil([&] { return changes.size() >= count; }, 3s);
    }

    LogCapture log;
    TemporaryFolder folder;
    EvdevFnKeyWatcher::Paths paths;
    fakes::PollFileDescriptorWatcher poller;
    // Declared after `poller`, so the watcher is destroyed while the poller it was given still
    // exists.
    std::unique_ptr<EvdevFnKeyWatcher> source = nullptr;
    std::map<std::string, int> writers;
    std::vector<bool> changes;

    // Kept out of the constructor so that a test can prepare the listing and nodes first. A second
    // call replaces the watcher.
    void makeSource() { source = std::make_unique<EvdevFnKeyWatcher>(poller, paths); }
};

TEST_F(EvdevFnKeyWatcherTest, ReadsFnDownAndUpAndIgnoresRepeatsAndOtherKeys) {
    std::filesystem::copy_file(fixture, paths.devicesFile);
    plugIn("event5");
    plugIn("event3"); // a keyboard without Fn: never opened
    makeSource();
    const auto result = start();
    EXPECT_EQ(result.outcome, Outcome::watching);
    EXPECT_EQ(result.devices, std::vector<std::string>{(paths.deviceDirectory / "event5").string()});
    EXPECT_TRUE(result.problems.empty());
    EXPECT_EQ(source->openDevices().size(), 1u);

    fn("event5", 1);
    ASSERT_TRUE(waitForChanges(1));
    send("event5", {key(EvdevFnKeyWatcher::keyFn, 2), sync(), key(KEY_F1, 1), key(KEY_F1, 0), sync()});
    // Nothing can be awaited when no change is expected, so the poller runs for a fixed time
    // instead.
    poller.runFor(100ms);
    EXPECT_EQ(changes, std::vector<bool>{true}) << "auto-repeat and other keys change nothing";
    fn("event5", 0);
    ASSERT_TRUE(waitForChanges(2));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(EvdevFnKeyWatcherTest, RecordsSplitAcrossReadsAreJoined) {
    writeFile(paths.devicesFile, fnKeyboardBlock("k", "event2"));
    plugIn("event2");
    makeSource();
    ASSERT_EQ(start().outcome, Outcome::watching);
    const input_event down = key(EvdevFnKeyWatcher::keyFn, 1);
    const auto* bytes = reinterpret_cast<const char*>(&down);
    ASSERT_EQ(::write(writers["event2"], bytes, 5), 5);
    // Lets the watcher read the five bytes on their own; without this pause both writes could
    // arrive in one read and nothing would be joined.
    poller.runFor(50ms);
    EXPECT_TRUE(changes.empty());
    ASSERT_EQ(::write(writers["event2"], bytes + 5, sizeof down - 5), static_cast<ssize_t>(sizeof down - 5));
    ASSERT_TRUE(waitForChanges(1));
    EXPECT_EQ(changes, std::vector<bool>{true});
}

TEST_F(EvdevFnKeyWatcherTest, NoKeyboardWithFnIsNotAFailure) {
    struct Case {
        const char* name;
        std::optional<std::string> devices;
    };
    // "B: KEY=10000" is 12 characters long. Replacing it with "B: KEY=0" clears the word that
    // holds Fn and leaves the other keys as they were.
    const Case cases[] = {{"keyboards without Fn",
                           fnKeyboardBlock("x", "event1")
                               .replace(fnKeyboardBlock("x", "event1").find("B: KEY=10000"), 12, "B: KEY=0")},
                          {"no devices file (as in a container)", std::nullopt}};
    for (const Case& c : cases) {
        // Does nothing in the first round; in the second it removes the first case's listing, so
        // that the file is really absent.
        std::filesystem::remove(paths.devicesFile);
        if (c.devices) {
            writeFile(paths.devicesFile, *c.devices);
        }
        makeSource();
        const auto result = start();
        EXPECT_EQ(result.outcome, Outcome::noFnKeyboard) << c.name;
        EXPECT_TRUE(result.problems.empty()) << c.name;
    }
}

TEST_F(EvdevFnKeyWatcherTest, KeyboardThatCannotBeOpenedFailsAndSaysWhy) {
    writeFile(paths.devicesFile, readFile(fixture)); // lists event5, whose node is missing
    makeSource();
    const auto result = start();
    // Differs from noFnKeyboard: a keyboard with Fn is listed, but none could be opened.
    EXPECT_EQ(result.outcome, Outcome::failed);
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0],
              (paths.deviceDirectory / "event5").string() + ": No such file or directory");

    // The usual cause, a node readable only by the 'input' group, names the remedy.
    EXPECT_EQ(EvdevFnKeyWatcher::describeOpenFailure("/dev/input/event3", EACCES),
              "/dev/input/event3: Permission denied — add the user to the 'input' group "
              "(sudo usermod -aG input $USER) and log in again");
}

TEST_F(EvdevFnKeyWatcherTest, OneOpenKeyboardIsEnoughAndTheOtherIsNamed) {
    writeFile(paths.devicesFile, fnKeyboardBlock("a", "event2") + fnKeyboardBlock("b", "event4"));
    plugIn("event2");
    makeSource();
    const auto result = start();
    EXPECT_EQ(result.outcome, Outcome::watching);
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_NE(result.problems[0].find("event4: No such file or directory"), std::string::npos);
}

TEST_F(EvdevFnKeyWatcherTest, KeyboardsPluggedInLaterArePickedUp) {
    makeSource(); // no devices file yet
    ASSERT_EQ(start().outcome, Outcome::noFnKeyboard);

    // The listing comes before the node, so it already names event7 when the node appears.
    writeFile(paths.devicesFile, fnKeyboardBlock("late", "event7"));
    plugIn("event7");
    const std::string node = (paths.deviceDirectory / "event7").string();
    ASSERT_TRUE(poller.runUntil([&] { return source->openDevices().count(node) == 1; }, 3s));
    fn("event7", 1);
    fn("event7", 0);
    ASSERT_TRUE(waitForChanges(2));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "fn keyboard watched device=" + node + " name=late"),
              lines.end());
}

TEST_F(EvdevFnKeyWatcherTest, UnpluggedKeyboardIsDroppedAndItsFnComesUp) {
    writeFile(paths.devicesFile, fnKeyboardBlock("a", "event2"));
    plugIn("event2");
    makeSource();
    ASSERT_EQ(start().outcome, Outcome::watching);
    fn("event2", 1);
    ASSERT_TRUE(waitForChanges(1));
    unplug("event2");
    // No release record was sent: the second change comes from the loss of the keyboard alone.
    // Otherwise Fn would stay down for good.
    ASSERT_TRUE(waitForChanges(2));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(source->openDevices().empty());
    EXPECT_EQ(poller.watchCount(), 1u) << "only the hot-plug watch remains";
}

TEST_F(EvdevFnKeyWatcherTest, FnIsDownWhileDownOnAnyKeyboard) {
    writeFile(paths.devicesFile, fnKeyboardBlock("a", "event2") + fnKeyboardBlock("b", "event4"));
    plugIn("event2");
    plugIn("event4");
    makeSource();
    ASSERT_EQ(start().outcome, Outcome::watching);
    fn("event2", 1);
    ASSERT_TRUE(waitForChanges(1));
    fn("event4", 1);
    // The two FIFOs have no order between them, so each record is given time to be read before the
    // next is written. The release on event2 must then change nothing, because event4 still holds
    // Fn down.
    poller.runFor(100ms);
    fn("event2", 0);
    poller.runFor(100ms);
    EXPECT_EQ(changes, std::vector<bool>{true});
    fn("event4", 0);
    ASSERT_TRUE(waitForChanges(2));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace sorvane
