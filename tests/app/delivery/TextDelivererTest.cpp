// The delivery room's outcome on its own: for each situation the window can be in when the text
// is ready, the typed result and reason, the keys that went out, and the log's account of it.
#include "app/delivery/TextDeliverer.h"

#include "fakes/EventLog.h"
#include "fakes/FakeApplicationFocus.h"
#include "fakes/FakeSettings.h"
#include "fakes/FakeTextDelivery.h"
#include "fakes/LogCapture.h"
#include "fakes/VirtualMainLoop.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>

namespace sorvane {
namespace {

using Result = DeliveryOutcome::Result;
using Reason = DeliveryOutcome::Reason;

// One delivery setup per test. The deliverer, the fake delivery and the event log share one
// virtual loop, so time moves only when a test runs that loop. The loop is declared first because
// later initializers take it.
struct Desk {
    std::shared_ptr<fakes::VirtualMainLoop> loop = std::make_shared<fakes::VirtualMainLoop>();
    std::shared_ptr<fakes::EventLog> events = std::make_shared<fakes::EventLog>(loop);
    std::shared_ptr<fakes::FakeApplicationFocus> focus = std::make_shared<fakes::FakeApplicationFocus>();
    std::shared_ptr<fakes::FakeTextDelivery> delivery =
        std::make_shared<fakes::FakeTextDelivery>(loop, events);
    std::shared_ptr<fakes::FakeSettings> settings = std::make_shared<fakes::FakeSettings>();
    std::shared_ptr<TextDeliverer> deliverer = TextDeliverer::create(loop, focus, delivery, settings);
    // The destructor body runs before any member is destroyed, so tasks still queued are dropped
    // while the deliverer and the fakes exist.
    ~Desk() { loop->discardPendingTasks(); }
};

// Table-driven: every row gets its own Desk and log capture, so focus, clipboard and pastes cannot
// leak from one situation into the next.
TEST(TextDeliverer, EachSituationHasItsOutcomeAndReason) {
    struct Case {
        const char* name;
        /// Sets the desk up and returns the request (its target captured as a recording would).
        std::function<TextDeliverer::Request(Desk&)> arrange;
        // Handed to deliver() as its second argument. The first two rows share one arrangement and
        // differ only in this flag, so it alone turns a paste into text left on the clipboard.
        bool trusted;
        Result result;
        Reason reason;
        bool showPopup;
        // Counts pastes the fake recorded, confirmed or not: the row whose window never asks for
        // the text still expects 1.
        std::size_t pastes;
        // Compared only when a paste was recorded; in rows with 0 pastes the value has no effect.
        bool enterSent;
        const char* logLine; // one line the log must hold
    };
    // The window is put in front before the capture because the target is read from the focus at
    // that moment. Rows that need a different situation at delivery change the focus after calling
    // this.
    const auto editor = [](Desk& desk) {
        desk.focus->setFrontmost("gedit", "Editor");
        TextDeliverer::Request request;
        request.text = "今日は晴れです。";
        request.target = DeliveryTarget::capture(*desk.focus);
        return request;
    };
    const std::vector<Case> cases = {
        {"the window is in front", editor, true, Result::pasted, Reason::none, false, 1, true,
         "paste command sent"},
        {"no keys may be sent", editor, false, Result::leftOnClipboard, Reason::inputNotTrusted, false, 0,
         false, "paste skipped because Accessibility is not trusted; text kept in clipboard"},
        {"started in this program's window",
         [](Desk& desk) {
             // The focus does not move between capture and delivery here, so the refusal comes
             // from where the recording started and not from a lost window.
             desk.focus->setFrontmost("self", "Sorvane");
             TextDeliverer::Request request;
             request.text = "x";
             request.target = DeliveryTarget::capture(*desk.focus);
             return request;
         },
         true, Result::leftOnClipboard, Reason::startedInOwnWindow, false, 0, false,
         "paste skipped because the recording started in a Sorvane window; text kept in clipboard"},
        {"no window at the start, one now",
         [](Desk& desk) {
             // The order makes the case: the target is captured with nothing in front, and only
             // then does a window appear. That window must not receive the text merely because it
             // is in front at delivery.
             desk.focus->setNoFrontmost();
             TextDeliverer::Request request;
             request.text = "x";
             request.target = DeliveryTarget::capture(*desk.focus);
             desk.focus->setFrontmost("gedit", "Editor");
             return request;
         },
         true, Result::leftOnClipboard, Reason::noWindowAtStart, false, 0, false,
         "paste skipped because no window was active when the recording started; text kept in clipboard"},
        {"the user moved on: the window comes back, the popup shows the text",
         [&](Desk& desk) {
             TextDeliverer::Request request = editor(desk);
             // The target stays the Editor while the Browser is in front at delivery, so the paste
             // needs the focus restored first. This is the only row that expects both a paste and
             // the popup.
             desk.focus->setFrontmost("firefox", "Browser");
             return request;
         },
         true, Result::pasted, Reason::none, true, 1, true, "restoreFocus app=Editor element=ok"},
        {"the window was closed",
         [&](Desk& desk) {
             TextDeliverer::Request request = editor(desk);
             // The target's application can be dereferenced because editor() captured it with a
             // window in front.
             desk.focus->closeWindow(*request.target.application);
             desk.focus->setFrontmost("firefox", "Browser");
             return request;
         },
         true, Result::leftOnClipboard, Reason::windowGone, false, 0, false,
         "restoreFocus app=Editor failed reason=window-gone"},
        {"the window does not come back",
         [&](Desk& desk) {
             TextDeliverer::Request request = editor(desk);
             desk.focus->setFrontmost("firefox", "Browser");
             // The window still exists but activating it changes nothing, so the Browser stays in
             // front and is the currentApp in the expected line. This separates windowNotActivated
             // from windowGone.
             desk.focus->setActivationsTakeEffect(false);
             return request;
         },
         true, Result::leftOnClipboard, Reason::windowNotActivated, false, 0, false,
         "restoreFocus failed reason=not-activated currentApp=Browser"},
        {"the window never asks for the text",
         [&](Desk& desk) {
             // The paste goes out but its text is never taken, so the row expects one paste
             // without a Return: Return follows only a confirmed paste.
             desk.delivery->leaveNextPastesUntaken(1);
             return editor(desk);
         },
         true, Result::leftOnClipboard, Reason::notConfirmed, false, 1, false,
         "paste not confirmed; currentApp=Editor; text kept in clipboard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        fakes::LogCapture log;
        std::optional<DeliveryOutcome> outcome;
        // arrange() runs while the arguments are evaluated, so the desk is in its final state
        // before the delivery begins. The outcome stays empty until the callback fires.
        desk.deliverer->deliver(c.arrange(desk), c.trusted, [&](const DeliveryOutcome& o) { outcome = o; });
        // Five virtual seconds let the waits of every row run out, including those for an
        // activation or a confirmation that never comes.
        desk.loop->runUntil(5.0);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->result, c.result);
        EXPECT_EQ(outcome->reason, c.reason);
        EXPECT_EQ(outcome->showPopup, c.showPopup);
        EXPECT_EQ(desk.delivery->pastes().size(), c.pastes);
        // Guards back(), which must not be called on an empty list.
        if (!desk.delivery->pastes().empty()) {
            EXPECT_EQ(desk.delivery->pastes().back().enterSent, c.enterSent);
        }
        EXPECT_THAT(log.lines(), ::testing::Contains(c.logLine));
        // Whatever the reason, a text that was not pasted must still be within the user's reach.
        if (c.result == Result::leftOnClipboard) {
            EXPECT_TRUE(desk.delivery->clipboard().has_value()) << "the text waits on the clipboard";
        }
    }
}

// An error from the paste arrives through the callback as a failed outcome carrying the exception;
// it is not thrown out of deliver().
TEST(TextDeliverer, AFailingKeyboardIsAFailureWithItsError) {
    Desk desk;
    desk.focus->setFrontmost("gedit", "Editor");
    desk.delivery->failNextPaste("no XTEST");
    TextDeliverer::Request request;
    request.text = "x";
    request.target = DeliveryTarget::capture(*desk.focus);
    std::optional<DeliveryOutcome> outcome;
    desk.deliverer->deliver(request, true, [&](const DeliveryOutcome& o) { outcome = o; });
    desk.loop->runUntil(2.0);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, Result::failed);
    // The rethrow recovers the concrete type and message. An exception of another type would leave
    // this block and fail the test.
    try {
        std::rethrow_exception(outcome->error);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no XTEST");
    }
}

// The waits of a paste are continuations, so a second text can be ready while the first waits
// before its Return: it goes out once the first delivery has ended, never onto the clipboard
// before the first window took its text.
TEST(TextDeliverer, OneDeliveryAtATime) {
    Desk desk;
    desk.focus->setFrontmost("gedit", "Editor");
    // Both requests capture the same window, so only the queueing decides their order.
    const auto request = [&](std::string text) {
        TextDeliverer::Request r;
        r.text = std::move(text);
        r.target = DeliveryTarget::capture(*desk.focus);
        return r;
    };
    std::vector<std::string> finished;
    desk.deliverer->deliver(request("一つ目"), true,
                            [&](const DeliveryOutcome&) { finished.push_back("一つ目"); });
    desk.deliverer->deliver(request("二つ目"), true,
                            [&](const DeliveryOutcome&) { finished.push_back("二つ目"); });
    // Checked before the loop runs: the first text reaches the clipboard within deliver() itself,
    // and the second call must not replace it.
    EXPECT_EQ(desk.events->texts("clipboard "), (std::vector<std::string>{"clipboard 一つ目"}))
        << "the second waits while the first waits before its Return";
    desk.loop->runUntil(5.0);
    EXPECT_EQ(finished, (std::vector<std::string>{"一つ目", "二つ目"}));
    // An assertion, since the lines below index both pastes.
    ASSERT_EQ(desk.delivery->pastes().size(), 2u);
    EXPECT_TRUE(desk.delivery->pastes()[0].enterSent);
    EXPECT_EQ(desk.delivery->pastes()[1].text, "二つ目");
    // One wait before Return for each delivery, so the second goes through the full sequence as
    // well.
    EXPECT_EQ(desk.delivery->enterDelays().size(), 2u);
}

// Fixed wording, because the texts are read outside the code. The notConfirmed text is also how
// the log line expected in the table above begins.
TEST(TextDeliverer, TheReasonsReadAsTheLogAndTheHistoryWriteThem) {
    EXPECT_EQ(DeliveryOutcome::describe(Reason::windowGone), "the recording's window is gone");
    EXPECT_EQ(DeliveryOutcome::describe(Reason::noPasteKey), "no key pastes into the window");
    EXPECT_EQ(DeliveryOutcome::describe(Reason::notConfirmed), "paste not confirmed");
}

} // namespace
} // namespace sorvane
