// The diagnostics' question for the hotkey report: its encoding, and the instance answering it
// through its handler while toggles go on.

#include "IpcTestSupport.h"
#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "platform/linux/ipc/ToggleProtocol.h"
#include "platform/linux/ipc/UnixSocketSingleInstance.h"
#include "support/ChildProcess.h"

#include <condition_variable>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;
using sorvane::testing::sendRaw;
using sorvane::testing::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace Protocol = ToggleProtocol;
using Registration = Protocol::HotkeyRegistration;
using Status = Protocol::SendResult::Status;

// Covers zero, positive and negative numbers, an empty last field and text beyond ASCII. The
// protocol and instance tests both compare against it whole.
const std::vector<Registration> sampleReport = {
    {"Ctrl+Shift+Space", 0, "keycode 65"},
    {"F19", 10, "keycode 197"},
    {"Ctrl+Alt+C", -2, ""},
    {"Fn", -1, "/dev/input/event3: Permission denied — add the user to the 'input' group"},
};

TEST(HotkeyReportProtocol, RoundTripsEveryRegistration) {
    const std::string answer = Protocol::encodeHotkeyReport(sampleReport);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // answer begins with this text.
    EXPECT_EQ(answer.rfind("ok\nhotkey Ctrl+Shift+Space\t0\tkeycode 65\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("\nend\n"));
    const Protocol::HotkeyReportResult parsed = Protocol::parseHotkeyReport(answer);
    EXPECT_EQ(parsed.status, Status::delivered);
    EXPECT_EQ(parsed.registrations, sampleReport);

    // An empty list is still a complete answer, unlike a text that stops after "ok", which is
    // refused further down.
    const Protocol::HotkeyReportResult empty = Protocol::parseHotkeyReport(Protocol::encodeHotkeyReport({}));
    EXPECT_EQ(empty.status, Status::delivered);
    EXPECT_TRUE(empty.registrations.empty());
}

TEST(HotkeyReportProtocol, TheKeyAccessLineTravelsWithTheRegistrations) {
    const std::vector<Registration> registrations = {{"F19", 0, "keycode 197"}};
    // An absent report has to come back absent, not as one with empty fields, and an empty detail
    // has to survive as well.
    for (const std::optional<Protocol::KeyAccessReport>& access :
         {std::optional<Protocol::KeyAccessReport>(), std::optional<Protocol::KeyAccessReport>({"ready", ""}),
          std::optional<Protocol::KeyAccessReport>({"refused", "the user declined keyboard control"})}) {
        const Protocol::HotkeyReportResult parsed =
            Protocol::parseHotkeyReport(Protocol::encodeHotkeyReport(registrations, access));
        EXPECT_EQ(parsed.status, Status::delivered);
        EXPECT_EQ(parsed.registrations, registrations);
        EXPECT_EQ(parsed.keyAccess, access);
    }
    // It always fits, however many registrations are cut for it, and never breaks its line.
    std::vector<Registration> many(400, Registration{"Ctrl+Shift+Space", 0, std::string(40, 'k')});
    // The newline and the tab in the detail would end the line or split the field if they were
    // sent as they are; each arrives as a space.
    const std::string answer =
        Protocol::encodeHotkeyReport(many, Protocol::KeyAccessReport{"pending", "a\nb\tc"});
    EXPECT_LE(answer.size(), Protocol::maxHotkeyReportSize);
    EXPECT_EQ(Protocol::parseHotkeyReport(answer).keyAccess, (Protocol::KeyAccessReport{"pending", "a b c"}));
    // Two key access lines are not an answer this program gives.
    EXPECT_EQ(Protocol::parseHotkeyReport("ok\nkeys ready\t\nkeys refused\tx\nend\n").status, Status::failed);
    // The tab is required even when no detail follows it.
    EXPECT_EQ(Protocol::parseHotkeyReport("ok\nkeys ready\nend\n").status, Status::failed);
}

TEST(HotkeyReportProtocol, FieldsNeverBreakTheirLine) {
    const std::string answer = Protocol::encodeHotkeyReport({{"Evil\tName\nhotkey X", 3, "a\rb\tc\n"}});
    // Each tab, carriage return or newline inside a field turns into one space. Left alone, the
    // newline in this name would start a second hotkey line and its tab would shift the fields.
    EXPECT_EQ(answer, "ok\nhotkey Evil Name hotkey X\t3\ta b c \nend\n");
}

TEST(HotkeyReportProtocol, AnOversizedReportKeepsWhatFits) {
    // A line here takes 67 bytes: 7 for "hotkey ", 16 for the name, 3 for the number and its two
    // tabs, 40 for the detail and 1 for the newline. 500 of them need 33,500 bytes.
    std::vector<Registration> many(500, Registration{"Ctrl+Shift+Space", 0, std::string(40, 'k')});
    const std::string answer = Protocol::encodeHotkeyReport(many);
    EXPECT_LE(answer.size(), Protocol::maxHotkeyReportSize);
    const Protocol::HotkeyReportResult parsed = Protocol::parseHotkeyReport(answer);
    // Registrations are dropped whole and the closing line is kept, so the shortened answer still
    // parses.
    EXPECT_EQ(parsed.status, Status::delivered);
    // Only a loose lower bound, so the size limit and the line format can change a little without
    // breaking this.
    EXPECT_GT(parsed.registrations.size(), 10u);
}

TEST(HotkeyReportProtocol, ReadsRejectionsAndRefusesGarbage) {
    const Protocol::HotkeyReportResult rejected = Protocol::parseHotkeyReport("error unsupported\n");
    EXPECT_EQ(rejected.status, Status::rejected);
    EXPECT_EQ(rejected.detail, "unsupported");
    // In order: nothing at all, no closing line, a valid registration without a closing line,
    // spaces in place of tabs, a number that is not one, an unknown line and an unknown first
    // line.
    for (const char* garbage : {"", "ok\n", "ok\nhotkey F19\t0\tx\n", "ok\nhotkey F19 0 x\nend\n",
                                "ok\nhotkey F19\tzero\tx\nend\n", "ok\nsomething\nend\n", "hello\n"}) {
        SCOPED_TRACE(garbage);
        const Protocol::HotkeyReportResult result = Protocol::parseHotkeyReport(garbage);
        EXPECT_EQ(result.status, Status::failed);
        // Holds for the third text too: its registration is well formed, but without the closing
        // line it must not be handed out.
        EXPECT_TRUE(result.registrations.empty());
    }
    // The request has to match exactly; a trailing space is enough to refuse it.
    EXPECT_FALSE(Protocol::isHotkeyReportRequest("hotkeys "));
    EXPECT_TRUE(Protocol::isHotkeyReportRequest("hotkeys"));
    EXPECT_EQ(Protocol::parseRequest("hotkeys").status, Protocol::Request::Status::malformed)
        << "never taken for a toggle";
}

// Runs a real instance on a socket in a temporary folder. Its callbacks can come on a thread other
// than the test's, so `toggles` is touched under `mutex`.
class HotkeyReportInstanceTest : public ::testing::Test {
protected:
    TemporaryFolder base;
    std::filesystem::path folder = base.path() / "Sorvane";
    LogCapture log;
    std::mutex mutex;
    std::vector<std::string> toggles;
    // Declared last: it needs `folder` when it is built, and it is destroyed before the mutex and
    // the vector that its callback uses.
    UnixSocketSingleInstance instance{folder};

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test talks to an
        // instance that was not acquired.
        ASSERT_TRUE(instance.acquire([this](const std::string& source) {
            const std::lock_guard lock(mutex);
            toggles.push_back(source);
        }));
    }
};

TEST_F(HotkeyReportInstanceTest, TheHandlersReplyFromAnotherThreadReachesTheClient) {
    std::thread::id handlerThread;
    std::thread replier;
    instance.setHotkeyReportHandler([&](UnixSocketSingleInstance::HotkeyReportReply reply) {
        handlerThread = std::this_thread::get_id();
        // As the application does: the report is made on another thread (its main thread).
        replier = std::thread([reply = std::move(reply)] {
            reply(sampleReport, std::nullopt);
            reply({{"late second reply", 0, ""}}, std::nullopt); // ignored
        });
    });
    const Protocol::HotkeyReportResult result = Protocol::requestHotkeyReport(folder);
    // Waits for the second reply as well, and a std::thread that is still joinable when destroyed
    // would end the program.
    replier.join();
    EXPECT_EQ(result.status, Status::delivered) << result.detail;
    EXPECT_EQ(result.registrations, sampleReport);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("command-line hotkey report peer-pid=")));
}

TEST_F(HotkeyReportInstanceTest, TogglesGoOnWhileAReportIsAwaited) {
    std::mutex replyMutex;
    UnixSocketSingleInstance::HotkeyReportReply pending;
    std::condition_variable asked;
    // Keeps the reply and returns without calling it, which leaves the client's request open while
    // the toggle is sent.
    instance.setHotkeyReportHandler([&](UnixSocketSingleInstance::HotkeyReportReply reply) {
        const std::lock_guard lock(replyMutex);
        pending = std::move(reply);
        asked.notify_all();
    });
    Protocol::HotkeyReportResult result;
    // The request blocks until it is answered, so it needs a thread of its own.
    std::thread client([&] { result = Protocol::requestHotkeyReport(folder); });
    {
        std::unique_lock lock(replyMutex);
        // The predicate also covers a handler that ran before this wait began, when the
        // notification would be missed.
        ASSERT_TRUE(asked.wait_for(lock, std::chrono::seconds(20), [&] { return pending != nullptr; }));
    }
    // Must succeed before the report is answered; an instance that served one client at a time
    // would be stuck here.
    EXPECT_EQ(Protocol::sendToggle("menu", folder).status, Status::delivered);
    {
        const std::lock_guard lock(mutex);
        EXPECT_THAT(toggles, ElementsAre("menu"));
    }
    {
        const std::lock_guard lock(replyMutex);
        pending(sampleReport, std::nullopt);
    }
    // `result` is a plain variable written by the client thread, so it is read only after the
    // join.
    client.join();
    EXPECT_EQ(result.status, Status::delivered) << result.detail;
    EXPECT_EQ(result.registrations, sampleReport);
}

TEST_F(HotkeyReportInstanceTest, WithoutAHandlerOrAReplyTheClientIsToldWhy) {
    Protocol::HotkeyReportResult result = Protocol::requestHotkeyReport(folder);
    EXPECT_EQ(result.status, Status::rejected);
    EXPECT_EQ(result.detail, "unsupported");

    // An exception in the handler becomes the answer "failed" and a log line. The instance carries
    // on, as the next request shows.
    instance.setHotkeyReportHandler([](const UnixSocketSingleInstance::HotkeyReportReply&) {
        throw std::runtime_error("controller gone");
    });
    result = Protocol::requestHotkeyReport(folder);
    EXPECT_EQ(result.status, Status::rejected);
    EXPECT_EQ(result.detail, "failed");

    UnixSocketSingleInstance::HotkeyReportReply kept;
    // Holding on to the reply keeps the request unanswered, so it is the instance that has to give
    // up.
    instance.setHotkeyReportHandler([&kept](UnixSocketSingleInstance::HotkeyReportReply reply) {
        kept = std::move(reply); // never called in time
    });
    // The client is given 20 seconds so that it is still listening when the instance answers
    // "no-answer"; a client that gave up first would not see that rejection.
    result = Protocol::requestHotkeyReport(folder, std::chrono::seconds(20));
    EXPECT_EQ(result.status, Status::rejected);
    EXPECT_EQ(result.detail, "no-answer");
    kept(sampleReport, std::nullopt); // too late: nothing happens
    EXPECT_THAT(log.lines(),
                ::testing::Contains("command-line hotkey report handler failed error=controller gone"));
}

TEST_F(HotkeyReportInstanceTest, AClientThatLeavesBeforeTheReplyCostsNothing) {
    UnixSocketSingleInstance::HotkeyReportReply kept;
    std::mutex keptMutex;
    instance.setHotkeyReportHandler([&](UnixSocketSingleInstance::HotkeyReportReply reply) {
        const std::lock_guard lock(keptMutex);
        kept = std::move(reply);
    });
    // The raw client closes its writing half and reads: the instance still answers in full.
    std::thread late([&] {
        // Gives the request time to reach the handler. If it has not by then, `kept` is empty and
        // this thread leaves without replying.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::lock_guard lock(keptMutex);
        if (kept) {
            kept(sampleReport, std::nullopt);
        }
    });
    const std::optional<std::string> answer = sendRaw(folder / "toggle.sock", "hotkeys\n");
    late.join();
    ASSERT_TRUE(answer.has_value());
    // Either the answer came, or the half-closed client counted as gone; never a hang.
    EXPECT_TRUE(answer->empty() || answer->ends_with("end\n")) << *answer;
    // Whichever way the first client ended, the instance has to go on serving others.
    EXPECT_EQ(Protocol::sendToggle("menu", folder).status, Status::delivered);
}

// "settings" opens the window in the running instance: the handler runs, the client hears ok;
// without a handler the instance says it cannot.
TEST_F(HotkeyReportInstanceTest, TheSettingsRequestReachesItsHandler) {
    EXPECT_EQ(Protocol::sendOpenSettings(folder).status, Status::rejected);
    int opened = 0;
    instance.setOpenSettingsHandler([&] { ++opened; });
    const Protocol::SendResult result = Protocol::sendOpenSettings(folder);
    EXPECT_EQ(result.status, Status::delivered) << result.detail;
    // Read straight after the call returns: the handler must have run before the client hears of
    // success.
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(toggles.empty());
    // A handler that throws counts as a rejection for the client, just like a missing one.
    instance.setOpenSettingsHandler([] { throw std::runtime_error("no window"); });
    EXPECT_EQ(Protocol::sendOpenSettings(folder).status, Status::rejected);
}

} // namespace
} // namespace sorvane
