/*
 * Checks the remote desktop client, which gets the user's consent for keyboard control and then
 * sends paste and Enter through the portal. A test starts a fake portal with the behaviour it
 * needs, asks for access, spins the event loop until the answer is in, and sends keys through a
 * client made from the session. The results are read from three places: the calls the fake
 * reported, the restore token left in the settings, and the log lines and pauses recorded by the
 * fixture. Sending reports failure by throwing PortalError, while asking for access reports it in
 * the answer.
 */
#include "platform/linux/portal/RemoteDesktopPortal.h"

#include "FakePortal.h"
#include "app/DebugLog.h"
#include "fakes/FakeSettings.h"

#include <QCoreApplication>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Outcome = RemoteDesktopPortal::AccessResult::Outcome;

using test::spinUntil;

class RemoteDesktopPortalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensureApplication(); }

    RemoteDesktopPortalTest() {
        DebugLog::setFileOutputEnabled(false);
        DebugLog::setObserver([this](std::string_view line) {
            // Pairs with the lock in logText(), so a line logged on another thread cannot change
            // the list while it is being read.
            std::lock_guard lock(logMutex);
            log.emplace_back(line);
        });
    }
    ~RemoteDesktopPortalTest() override {
        // The observer holds `this`, so it is removed while the log and its mutex still exist.
        DebugLog::setObserver({});
        DebugLog::setFileOutputEnabled(true);
    }

    /// A portal client whose pauses are recorded instead of slept.
    std::unique_ptr<RemoteDesktopPortal> makePortal() {
        RemoteDesktopPortal::Options options;
        // The key sequences run without real delays, and a test can check both how many pauses
        // there were and how long each was.
        options.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        return std::make_unique<RemoteDesktopPortal>(settings, options);
    }

    /// Asks for access and waits for the answer.
    RemoteDesktopPortal::AccessResult requestAccess(RemoteDesktopPortal& portal) {
        std::optional<RemoteDesktopPortal::AccessResult> result;
        portal.requestAccess([&](const RemoteDesktopPortal::AccessResult& answer) { result = answer; });
        // Refusals and missing portals have to be answered from the event loop too, so this holds
        // for every test that uses the helper.
        EXPECT_FALSE(result) << "the answer came from inside requestAccess";
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); })) << "no answer";
        // On a timeout the caller goes on with a default result instead of reading an empty
        // optional.
        return result.value_or(RemoteDesktopPortal::AccessResult{});
    }

    // Joins the lines into one text, so a single substring search can show that something was
    // logged, or that a token appears in no line at all.
    std::string logText() {
        std::lock_guard lock(logMutex);
        std::string text;
        for (const std::string& line : log) {
            text += line + "\n";
        }
        return text;
    }

    // Shared with the client, so a test can store a token before asking for access and read
    // afterwards what the client left there.
    std::shared_ptr<fakes::FakeSettings> settings = std::make_shared<fakes::FakeSettings>();
    std::vector<std::chrono::milliseconds> pauses;
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST_F(RemoteDesktopPortalTest, GrantedConsentSendsThePasteKeysWithTheModifierHeldAndKeepsTheToken) {
    test::FakePortal fake({"--restore-token", "token-first-7f3a"});
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    EXPECT_FALSE(portal->hasSession());

    const auto result = requestAccess(*portal);
    EXPECT_EQ(result.outcome, Outcome::granted) << result.detail;
    EXPECT_TRUE(portal->hasSession());
    EXPECT_EQ(settings->stringValue(RemoteDesktopPortal::restoreTokenSettingKey), "token-first-7f3a");
    // types=1 asks for the keyboard alone, and persist_mode=2 asks the desktop to remember the
    // consent until it is revoked. With nothing stored yet, no token is handed over.
    EXPECT_THAT(fake.calls(),
                ElementsAre("RemoteDesktop.CreateSession",
                            "RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=none",
                            "RemoteDesktop.Start"));

    auto keyboard = portal->makeKeyboardClient();
    keyboard->sendPaste();
    // The last number is 1 for down and 0 for up. V is released before Ctrl, so the modifier
    // covers the whole key stroke. Four events have three gaps, hence three pauses.
    EXPECT_THAT(fake.callsStartingWith("RemoteDesktop.Notify"),
                ElementsAre("RemoteDesktop.NotifyKeyboardKeysym 65507 1",
                            "RemoteDesktop.NotifyKeyboardKeysym 118 1",
                            "RemoteDesktop.NotifyKeyboardKeysym 118 0",
                            "RemoteDesktop.NotifyKeyboardKeysym 65507 0"));
    // By key symbol (Control_L, v), so the desktop's own layout finds the keys; a pause between
    // every two steps: Ctrl down | V down | V up | Ctrl up.
    EXPECT_THAT(pauses, ElementsAre(20ms, 20ms, 20ms));

    // Emptied so that the count below belongs to Enter alone: two events, one pause.
    pauses.clear();
    keyboard->sendEnter();
    const auto notifies = fake.callsStartingWith("RemoteDesktop.Notify");
    // The report keeps growing, so the first four lines are still the paste chord; what follows
    // them is Enter, key symbol 65293, down and up.
    EXPECT_THAT(std::vector<std::string>(notifies.begin() + 4, notifies.end()),
                ElementsAre("RemoteDesktop.NotifyKeyboardKeysym 65293 1",
                            "RemoteDesktop.NotifyKeyboardKeysym 65293 0"));
    EXPECT_THAT(pauses, ElementsAre(20ms));

    EXPECT_THAT(logText(), HasSubstr("remote desktop: keyboard control granted"));
    // The token stands for the user's consent, so it may go into the settings but not into the
    // log.
    EXPECT_THAT(logText(), ::testing::Not(HasSubstr("token-first-7f3a")));
}

TEST_F(RemoteDesktopPortalTest, TheNextLaunchHandsTheStoredTokenBackAndKeepsTheNewOne) {
    // Stored before the client exists, as an earlier launch would have left it.
    settings->setString(RemoteDesktopPortal::restoreTokenSettingKey, "token-from-last-launch");
    test::FakePortal fake({"--restore-token", "token-second-91c2"});
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();

    EXPECT_EQ(requestAccess(*portal).outcome, Outcome::granted);
    EXPECT_THAT(
        fake.callsStartingWith("RemoteDesktop.SelectDevices"),
        ElementsAre(
            "RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=token-from-last-launch"));
    // The token from this answer replaces the one that was handed over, so the next launch offers
    // the newer one.
    EXPECT_EQ(settings->stringValue(RemoteDesktopPortal::restoreTokenSettingKey), "token-second-91c2");
    EXPECT_THAT(logText(), HasSubstr("consent restored"));
    EXPECT_THAT(logText(), ::testing::Not(HasSubstr("token-from-last-launch")));
    EXPECT_THAT(logText(), ::testing::Not(HasSubstr("token-second-91c2")));
}

// Three ways to end without keyboard control, told apart by outcome: a refusal by the user, a
// grant that lacks the keyboard, and a request the desktop broke off. The second counts as refused
// although the desktop answered with success.
TEST_F(RemoteDesktopPortalTest, WithoutConsentThereIsNoSessionAndNoKeyIsSent) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"the user declines", {"--start-response", "1"}, Outcome::refused},
        {"the desktop grants the pointer only", {"--devices", "2", "--restore-token", "t"}, Outcome::refused},
        {"the desktop ends the request", {"--start-response", "2"}, Outcome::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because the case before has removed it.
        settings->setString(RemoteDesktopPortal::restoreTokenSettingKey, "stale-token");
        // Fake and client live for one turn of the loop. The client goes first, then the fake
        // frees the bus name for the next case.
        test::FakePortal fake(c.options);
        ASSERT_TRUE(fake.isReady());
        auto portal = makePortal();

        EXPECT_EQ(requestAccess(*portal).outcome, c.outcome);
        EXPECT_FALSE(portal->hasSession());
        try {
            portal->makeKeyboardClient();
            ADD_FAILURE() << "a keyboard client without a session";
        } catch (const PortalError& error) {
            // Caught by hand instead of with EXPECT_THROW, because the kind and the text matter
            // too: callers can tell a missing session from a call that failed.
            EXPECT_EQ(error.kind(), PortalError::Kind::noSession);
            EXPECT_STREQ(error.what(), "no remote desktop session");
        }
        EXPECT_THROW(portal->sendPaste(), PortalError);
        // Made without a session, a client still sends nothing and says why.
        auto unchecked = portal->makeUncheckedKeyboardClient();
        EXPECT_THROW(unchecked->sendPaste(), PortalError);
        EXPECT_THROW(unchecked->sendEnter(), PortalError);
        // The half-made session is closed, and a token the desktop did not honour is dropped.
        EXPECT_TRUE(spinUntil([&] { return !fake.callsStartingWith("Session.Close").empty(); }));
        EXPECT_THAT(fake.callsStartingWith("RemoteDesktop.Notify"), IsEmpty());
        // Holds for the pointer-only case as well, where the desktop did hand out a new token,
        // `t`: without keyboard control it is not kept.
        EXPECT_EQ(settings->stringValue(RemoteDesktopPortal::restoreTokenSettingKey), std::nullopt);
    }
}

// No fake runs, so the portal's name has no owner. The outcome is failed and not refused, since no
// user was asked.
TEST_F(RemoteDesktopPortalTest, NoPortalOnTheBusFailsTheRequest) {
    auto portal = makePortal();
    const auto result = requestAccess(*portal);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_THAT(result.detail, HasSubstr("no remote desktop portal"));
    EXPECT_THROW(portal->makeKeyboardClient(), PortalError);
}

TEST_F(RemoteDesktopPortalTest, RequestsMadeWhileOneRunsShareItsAnswer) {
    test::FakePortal fake;
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    std::vector<Outcome> answers;
    portal->requestAccess([&](const auto& result) { answers.push_back(result.outcome); });
    // Made before the event loop has turned, so the first request is still waiting for its answer.
    portal->requestAccess([&](const auto& result) { answers.push_back(result.outcome); });
    ASSERT_TRUE(spinUntil([&] { return answers.size() == 2; }));
    EXPECT_THAT(answers, ElementsAre(Outcome::granted, Outcome::granted));
    // Two answers but one Start: the user sees one consent dialog however many callers wait.
    EXPECT_THAT(fake.callsStartingWith("RemoteDesktop.Start"), ElementsAre("RemoteDesktop.Start"));

    // Once started, a request is answered at once without asking the desktop again.
    EXPECT_EQ(requestAccess(*portal).outcome, Outcome::granted);
    EXPECT_THAT(fake.callsStartingWith("RemoteDesktop.CreateSession"),
                ElementsAre("RemoteDesktop.CreateSession"));
}

TEST_F(RemoteDesktopPortalTest, ASessionTheDesktopClosesSendsNoMoreKeys) {
    test::FakePortal fake;
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    ASSERT_EQ(requestAccess(*portal).outcome, Outcome::granted);
    // Made while the session is alive and used after it has ended, so the client has to look at
    // the session when it sends, not just when it is made.
    auto keyboard = portal->makeKeyboardClient();

    fake.closeSessions();
    // The close arrives as a signal, so hasSession() changes once the event loop has handled it.
    ASSERT_TRUE(spinUntil([&] { return !portal->hasSession(); }));
    try {
        keyboard->sendPaste();
        FAIL() << "a paste was sent without a session";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.kind(), PortalError::Kind::noSession);
    }
    EXPECT_THAT(fake.callsStartingWith("RemoteDesktop.Notify"), IsEmpty());

    // Consent can be asked for again.
    EXPECT_EQ(requestAccess(*portal).outcome, Outcome::granted);
    // A new client on the new session sends again, so the earlier loss leaves nothing behind that
    // blocks keys.
    EXPECT_NO_THROW(portal->makeKeyboardClient()->sendEnter());
}

TEST_F(RemoteDesktopPortalTest, AKeyEventThePortalRefusesFailsThePaste) {
    // With this option the fake refuses the key events but still writes them to its report, so a
    // refused call can be seen below.
    test::FakePortal fake({"--notify-fails"});
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    ASSERT_EQ(requestAccess(*portal).outcome, Outcome::granted);
    try {
        portal->makeKeyboardClient()->sendPaste();
        FAIL() << "a refused key event was reported as sent";
    } catch (const PortalError& error) {
        // The session is still there, so the kind is callFailed and the text names the call that
        // was refused.
        EXPECT_EQ(error.kind(), PortalError::Kind::callFailed);
        EXPECT_THAT(error.what(), HasSubstr("NotifyKeyboardKeysym"));
    }
    // Ctrl was refused: the chord stopped there, V never went out, by symbol or by code.
    EXPECT_THAT(fake.callsStartingWith("RemoteDesktop.Notify"),
                ElementsAre("RemoteDesktop.NotifyKeyboardKeysym 65507 1"));
}

TEST_F(RemoteDesktopPortalTest, AChordCutShortReleasesTheModifierItHadPressed) {
    // Refuses just the events for key symbol 118, the V, so the chord breaks after Ctrl has
    // already gone down.
    test::FakePortal fake({"--notify-fails-on", "118"});
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    ASSERT_EQ(requestAccess(*portal).outcome, Outcome::granted);
    EXPECT_THROW(portal->makeKeyboardClient()->sendPaste(), PortalError);
    // Ctrl went down, V was refused: Ctrl must not stay down in the desktop.
    EXPECT_TRUE(spinUntil([&] { return fake.callsStartingWith("RemoteDesktop.Notify").size() == 3; }));
    // Ctrl down is accepted, V down is refused, Ctrl up follows. There is no V up, because V did
    // not go down.
    EXPECT_THAT(fake.callsStartingWith("RemoteDesktop.Notify"),
                ElementsAre("RemoteDesktop.NotifyKeyboardKeysym 65507 1",
                            "RemoteDesktop.NotifyKeyboardKeysym 118 1",
                            "RemoteDesktop.NotifyKeyboardKeysym 65507 0"));
}

// A desktop without the key-symbol call gets key codes, for the rest of the session, said once.
TEST_F(RemoteDesktopPortalTest, ADesktopWithoutKeySymbolsGetsKeyCodes) {
    test::FakePortal fake({"--no-keysym"});
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    ASSERT_EQ(requestAccess(*portal).outcome, Outcome::granted);
    // One client sends both chords, so the second shows whether the switch to key codes was
    // remembered.
    auto keyboard = portal->makeKeyboardClient();
    keyboard->sendPaste();
    keyboard->sendEnter();
    // 29, 47 and 28 are the Linux key codes of left Ctrl, V and Enter. The order is the same as
    // with symbols: four events for paste, two for Enter, six in all. The refused Ctrl symbol is
    // sent again as a code, so no part of the chord is lost.
    EXPECT_THAT(
        fake.callsStartingWith("RemoteDesktop.Notify"),
        ElementsAre("RemoteDesktop.NotifyKeyboardKeycode 29 1", "RemoteDesktop.NotifyKeyboardKeycode 47 1",
                    "RemoteDesktop.NotifyKeyboardKeycode 47 0", "RemoteDesktop.NotifyKeyboardKeycode 29 0",
                    "RemoteDesktop.NotifyKeyboardKeycode 28 1", "RemoteDesktop.NotifyKeyboardKeycode 28 0"));
    const std::string logged = logText();
    const std::string line = "the desktop takes no key symbols (org.freedesktop.DBus.Error.UnknownMethod)";
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    // The first and the last match are at the same place, so the line occurs once although six key
    // events were sent.
    EXPECT_EQ(logged.find(line), logged.rfind(line)) << "said once";
}

TEST_F(RemoteDesktopPortalTest, AnAnswerMayEndThePortalThatGaveIt) {
    test::FakePortal fake({"--start-response", "1"});
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    int answers = 0;
    // Both requests wait for one answer when the event loop starts to turn. The first callback
    // destroys the client while the second is still queued, so the client has to notice its own
    // end between two callbacks.
    for (int i = 0; i < 2; ++i) {
        portal->requestAccess([&](const RemoteDesktopPortal::AccessResult&) {
            ++answers;
            portal.reset();
        });
    }
    ASSERT_TRUE(spinUntil([&] { return answers > 0; }));
    // The second caller's answer is dropped with the portal; nothing runs on a destroyed one.
    EXPECT_FALSE(spinUntil([&] { return answers > 1; }, 100ms));
    EXPECT_EQ(portal, nullptr);
}

} // namespace
} // namespace sorvane
