/*
 * Checks the global shortcuts client against a fake portal on the session bus: binding, key
 * presses and releases, a lost session and destruction. The usual path is to start the fake, make
 * a client whose callbacks append to `events`, bind, then have the fake send signals and compare
 * the list. Everything arrives through the Qt event loop, so a test spins until a condition holds
 * before it compares. What the client asked of the desktop is read from the fake's report.
 */
#include "platform/linux/portal/GlobalShortcutsPortal.h"

#include "FakePortal.h"
#include "app/DebugLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>

namespace sorvane {
namespace {

using test::spinUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class GlobalShortcutsPortalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensureApplication(); }

    GlobalShortcutsPortalTest() { DebugLog::setFileOutputEnabled(false); }
    // The switch is process-wide, so it is put back for whatever test runs next.
    ~GlobalShortcutsPortalTest() override { DebugLog::setFileOutputEnabled(true); }

    // Presses and releases go into one list, so a test checks their order as well as their number.
    // The callbacks hold the fixture's `this`; the tests keep the client in a local variable,
    // which goes before the fixture does.
    std::unique_ptr<GlobalShortcutsPortal> makePortal() {
        return std::make_unique<GlobalShortcutsPortal>(
            [this](const std::string& source) { events.push_back("press " + source); },
            [this](const std::string& source) { events.push_back("release " + source); });
    }

    GlobalShortcutsPortal::BindResult bind(GlobalShortcutsPortal& portal) {
        std::optional<GlobalShortcutsPortal::BindResult> result;
        portal.bind([&](const GlobalShortcutsPortal::BindResult& answer) { result = answer; });
        // The answer has to come later, from the event loop, so that callers are not re-entered
        // while still inside bind.
        EXPECT_FALSE(result) << "the answer came from inside bind";
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); })) << "no answer";
        // After a timeout the caller gets a default result, and its own checks fail instead of an
        // empty optional being read.
        return result.value_or(GlobalShortcutsPortal::BindResult{});
    }

    std::vector<std::string> events;
};

TEST_F(GlobalShortcutsPortalTest, BindsTheKeysAndReportsPressesAndReleasesWithTheirSources) {
    test::FakePortal fake;
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    const auto result = bind(*portal);
    EXPECT_TRUE(result.bound) << result.detail;
    EXPECT_EQ(result.detail, "bound toggle,conversation");
    EXPECT_TRUE(portal->isBound());
    EXPECT_THAT(
        fake.calls(),
        ElementsAre(
            "GlobalShortcuts.CreateSession",
            "GlobalShortcuts.BindShortcuts toggle:Sorvane: start or stop dictation:CTRL+SHIFT+space | "
            "conversation:Sorvane: conversation mode on or off:CTRL+ALT+c"));

    fake.activate("toggle");
    ASSERT_TRUE(spinUntil([&] { return events.size() == 1; }));
    // A desktop that repeats Activated while the key is held gives no second press.
    fake.activate("toggle");
    fake.deactivate("toggle");
    // Press, ignored repeat, release: two events. Had the repeat counted, the second entry would
    // be another press and the comparison at the end would fail.
    ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }));
    fake.activate("conversation");
    fake.deactivate("conversation");
    ASSERT_TRUE(spinUntil([&] { return events.size() == 4; }));
    // Events carry the client's source names, not the shortcut ids: `toggle` arrives as
    // carbon-hotkey and `conversation` as fn-long-press.
    EXPECT_THAT(events, ElementsAre("press carbon-hotkey", "release carbon-hotkey", "press fn-long-press",
                                    "release fn-long-press"));
}

TEST_F(GlobalShortcutsPortalTest, UnknownShortcutsAndReleasesWithoutAPressAreIgnored) {
    test::FakePortal fake;
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    ASSERT_TRUE(bind(*portal).bound);
    fake.activate("somebody-elses-key");
    fake.deactivate("toggle");
    // A known key afterwards shows the ones before were seen and dropped.
    fake.activate("toggle");
    // Signals from one sender arrive in order, so an event from the two calls before would already
    // stand ahead of this press.
    ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("press carbon-hotkey"));
}

// A desktop that answers success with no shortcut in its answer bound no key: nothing to count on.
TEST_F(GlobalShortcutsPortalTest, AnAnswerThatBindsNothingIsNoBinding) {
    test::FakePortal fake({"--bind-none"});
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    const auto result = bind(*portal);
    EXPECT_FALSE(result.bound);
    EXPECT_EQ(result.detail, "the desktop answered but bound none of toggle,conversation");
    EXPECT_FALSE(portal->isBound());
    EXPECT_TRUE(spinUntil([&] { return !fake.callsStartingWith("Session.Close").empty(); }))
        << "the useless session is closed";
}

// With no fake started, nobody owns the portal's name here. The failure still has to come as an
// ordinary answer through the event loop, which the bind helper checks.
TEST_F(GlobalShortcutsPortalTest, NoPortalLeavesTheKeysUnbound) {
    auto portal = makePortal();
    const auto result = bind(*portal);
    EXPECT_FALSE(result.bound);
    EXPECT_THAT(result.detail, HasSubstr("no global shortcuts portal"));
    EXPECT_FALSE(portal->isBound());
}

TEST_F(GlobalShortcutsPortalTest, ASessionTheDesktopClosesUnbindsAndCanBeBoundAgain) {
    test::FakePortal fake;
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    ASSERT_TRUE(bind(*portal).bound);
    fake.closeSessions();
    ASSERT_TRUE(spinUntil([&] { return !portal->isBound(); }));
    fake.activate("toggle"); // no session of ours any more: the fake sends nothing, nothing comes
    // The same object binds again with a new session. The single press at the end also shows that
    // the activation between the two sessions left nothing behind.
    EXPECT_TRUE(bind(*portal).bound);
    fake.activate("toggle");
    ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("press carbon-hotkey"));
}

TEST_F(GlobalShortcutsPortalTest, DestroyedControllerClosesItsSessionAndHearsNoMore) {
    test::FakePortal fake;
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    ASSERT_TRUE(bind(*portal).bound);
    portal.reset();
    // The close must have reached the fake before the key is activated, or the activation could
    // still find the session.
    ASSERT_TRUE(spinUntil([&] { return !fake.callsStartingWith("Session.Close").empty(); }));
    fake.activate("toggle");
    // This wait is meant to run out: 200 ms of turning the event loop without an event is the
    // proof.
    EXPECT_FALSE(spinUntil([&] { return !events.empty(); }, std::chrono::milliseconds(200)));
    EXPECT_THAT(events, IsEmpty());
}

TEST_F(GlobalShortcutsPortalTest, AnAnswerMayEndThePortalThatGaveIt) {
    test::FakePortal fake;
    ASSERT_TRUE(fake.isReady());
    auto portal = makePortal();
    bool answered = false;
    portal->bind([&](const GlobalShortcutsPortal::BindResult& result) {
        EXPECT_TRUE(result.bound);
        answered = true;
        // Destroys the client from inside its own callback, so the client must not touch its
        // members once it has given the answer. The session that was just bound still has to be
        // closed.
        portal.reset();
    });
    ASSERT_TRUE(spinUntil([&] { return answered; }));
    EXPECT_TRUE(spinUntil([&] { return !fake.callsStartingWith("Session.Close").empty(); }));
}

} // namespace
} // namespace sorvane
