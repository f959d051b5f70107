// The facts of the diagnostics: how each is found.

#include "platform/linux/diagnostics/DiagnosticsProbe.h"

#include "app/APIKeyStore.h"
#include "fakes/FakeDesktopServices.h"
#include "fakes/FakeKeychain.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <map>

namespace sorvane {
namespace {

using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;

TEST(DetectSessionType, FromTheDeclaredTypeElseFromTheDisplays) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string type;
        std::string detail;
    };
    // A declared x11 or wayland decides by itself. Any other value, such as tty, leaves it to the
    // displays, where WAYLAND_DISPLAY goes before DISPLAY, since a Wayland session often has an X
    // display too. The detail names the variables that are set, in a fixed order.
    const std::vector<Case> cases = {
        {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, "X11", "XDG_SESSION_TYPE=x11, DISPLAY=:0"},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}},
         "Wayland",
         "XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-0, DISPLAY=:1"},
        {{{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":7"}}, "X11", "XDG_SESSION_TYPE=tty, DISPLAY=:7"},
        {{{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}},
         "Wayland",
         "WAYLAND_DISPLAY=wayland-1, DISPLAY=:0"},
        {{{"DISPLAY", ":3"}}, "X11", "DISPLAY=:3"},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        // Starts with text that no case expects, so the function must overwrite it even when no
        // variable is set and the detail is empty.
        std::string detail = "stale";
        // The lookup is passed in, so the variables of the session running the tests cannot change
        // the outcome.
        const std::string type = detectSessionType(
            [&c](const char* name) -> std::optional<std::string> {
                const auto it = c.environment.find(name);
                return it == c.environment.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            detail);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(detail, c.detail);
    }
}

TEST(FindFnKeyboards, ListsTheKeyboardsWithFnAndWhetherTheyCanBeRead) {
    TemporaryFolder folder;
    const std::filesystem::path devices = folder.path() / "devices";
    const std::filesystem::path nodes = folder.path() / "input";
    // The KEY bitmap is written in hexadecimal words, highest first. With 64-bit words, the first
    // of these eight starts at bit 448 and 10000 sets its bit 16, which gives 464, the kernel's
    // KEY_FN.
    const std::string fnKeys = "B: EV=12001f\nB: KEY=10000 0 0 0 0 0 0 0\n";
    // Blank lines separate the devices. The power button also has a kbd handler but lacks the Fn
    // bit, so it must not be listed; the event name has to be picked out from among other
    // handlers.
    writeFile(devices, "N: Name=\"Power Button\"\nH: Handlers=kbd event0\nB: KEY=10 0\n\n"
                       "N: Name=\"Fn Keyboard\"\nH: Handlers=sysrq kbd event3 leds\n" +
                           fnKeys +
                           "\n"
                           "N: Name=\"Unplugged Fn Keyboard\"\nH: Handlers=kbd event9\n" +
                           fnKeys + "\n");
    writeFile(nodes / "event0", "");
    // Plain files stand in for the device nodes. event9 is left out on purpose, so opening it
    // fails with ENOENT.
    writeFile(nodes / "event3", "");

    const std::vector<FnKeyboard> found = findFnKeyboards({devices, nodes});
    // Stops before the indexing below if a keyboard is missing from the result.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Fn Keyboard");
    EXPECT_EQ(found[0].device, (nodes / "event3").string());
    EXPECT_TRUE(found[0].readable);
    EXPECT_EQ(found[0].problem, "");
    EXPECT_EQ(found[1].name, "Unplugged Fn Keyboard");
    // A keyboard whose node cannot be opened stays in the list, with the same wording the watcher
    // uses for that error.
    EXPECT_FALSE(found[1].readable);
    EXPECT_EQ(found[1].problem, EvdevFnKeyWatcher::describeOpenFailure(nodes / "event9", ENOENT));

    // A device list that cannot be found gives no keyboards instead of an error.
    EXPECT_TRUE(findFnKeyboards({folder.path() / "missing", nodes}).empty());
}

TEST(MakeDiagnosticSnapshot, TakesEachCheckFromItsService) {
    TemporaryFolder folder;
    const std::filesystem::path secrets = folder.path() / "secrets.env";
    const std::filesystem::path log = folder.path() / "Sorvane" / "debug.log";
    sorvane::testing::FakeKeychain keychain;
    // Built before the secrets file exists and used throughout, so the key written to that file
    // later must be noticed without a new store.
    const APIKeyStore keys(secrets, keychain);
    fakes::FakeAccessibilityTrust trust;
    fakes::FakeMicrophonePermission microphone;

    trust.trusted = false;
    microphone.granted = false;
    // Nothing is set up yet: no key in either place, no log file. The log's path is reported all
    // the same.
    EXPECT_EQ(
        makeDiagnosticSnapshot(keys, trust, microphone, log),
        (DiagnosticSnapshot{false, false, DiagnosticMicrophonePermission::denied, log.string(), false}));

    keychain.items["groq-api-key"] = "gsk_item_1";
    trust.trusted = true;
    microphone.granted = true;
    writeFile(log, "line\n");
    EXPECT_EQ(
        makeDiagnosticSnapshot(keys, trust, microphone, log),
        (DiagnosticSnapshot{true, true, DiagnosticMicrophonePermission::authorized, log.string(), true}));
    EXPECT_EQ(keychain.loads, 0) << "the key is never read, so the keyring never prompts";

    // The stored item is still there, but the failure hides it.
    keychain.failure = KeychainStoreError::unexpectedStatus(24, "Timeout was reached");
    EXPECT_FALSE(makeDiagnosticSnapshot(keys, trust, microphone, log).hasGroqAPIKey)
        << "a failing keyring counts as no key";
    // The keyring still fails at this point, so the key in the file has to be enough by itself.
    writeFile(secrets, "GROQ_API_KEY=gsk_file_2\n");
    EXPECT_TRUE(makeDiagnosticSnapshot(keys, trust, microphone, log).hasGroqAPIKey);

    std::filesystem::remove(log);
    // Puts a folder where the log was, so a check for mere existence would wrongly report a log.
    std::filesystem::create_directories(log);
    EXPECT_FALSE(makeDiagnosticSnapshot(keys, trust, microphone, log).debugLogExists) << "a folder is no log";
}

TEST(HotkeyReportOf, NoControllerYetIsUnavailable) {
    // A null controller has to yield a usable report, including a problem text that can be shown.
    const HotkeyReport report = hotkeyReportOf(nullptr);
    EXPECT_EQ(report.source, HotkeyReport::Source::unavailable);
    EXPECT_FALSE(report.problem.empty());
}

TEST(AskRunningInstance, WithoutAnInstanceSaysSo) {
    TemporaryFolder folder;
    // The path inside the fresh folder is never created, so no instance can answer there and the
    // call must come back with noInstance.
    EXPECT_EQ(askRunningInstance(folder.path() / "Sorvane").source, HotkeyReport::Source::noInstance);
}

} // namespace
} // namespace sorvane
