#include "core/delivery/PasteController.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace sorvane;

namespace {

/// What the fakes saw, in order.
struct Journal {
    // Entries carry their argument after the name, such as "clipboard:text" or "wait:4". Tests add
    // "guard" from their own callbacks to this same list, which is how the guard's place among the
    // client calls is checked.
    std::vector<std::string> events;
    // Stays unset until a write succeeds; a test may preset it to show that a paste left it alone.
    std::optional<std::string> clipboard;
    /// Whether the clipboard tells who took the text; the answers of its successive waits for
    /// the window to take it (unknown when used up).
    bool confirms = false;
    // Used from the front, one for each wait, and only while confirms is true.
    std::vector<PasteReceipt> receipts;
    /// How many more chords the keyboard has after the first.
    int otherChords = 0;
    /// No key pastes into the focused window.
    bool noPasteKey = false;
    /// Whether the clipboard's calls around the chords are journaled ("chord next" right before
    /// each chord, "ended" after the paste).
    bool journalsEnd = false;
};

class FakeClipboard final : public ClipboardClient {
public:
    explicit FakeClipboard(Journal& journal, bool failing = false) : journal_(journal), failing_(failing) {}
    std::optional<std::string> readString() override { return journal_.clipboard; }
    void writeString(const std::string& text) override {
        if (failing_) {
            throw std::runtime_error("clipboard refused");
        }
        journal_.clipboard = text;
        journal_.events.push_back("clipboard:" + text);
    }
    PasteReceipt waitUntilTaken(double limitSeconds) override {
        if (!journal_.confirms) {
            return PasteReceipt::unknown;
        }
        journal_.events.push_back("taken?" + std::to_string(limitSeconds).substr(0, 3));
        if (journal_.receipts.empty()) {
            return PasteReceipt::unknown;
        }
        const PasteReceipt receipt = journal_.receipts.front();
        journal_.receipts.erase(journal_.receipts.begin());
        return receipt;
    }
    void beforePasteChord() override {
        if (journal_.journalsEnd) {
            journal_.events.emplace_back("chord next");
        }
    }
    void pasteEnded() override {
        if (journal_.journalsEnd) {
            journal_.events.emplace_back("ended");
        }
    }

private:
    Journal& journal_;
    bool failing_;
};

class FakeKeyboard final : public KeyboardClient {
public:
    explicit FakeKeyboard(Journal& journal, bool pasteFails = false, bool enterFails = false)
        : journal_(journal), pasteFails_(pasteFails), enterFails_(enterFails) {}
    void sendPaste() override {
        // The throw comes before the event, so "paste" in the journal means a chord that went out.
        if (pasteFails_) {
            throw std::runtime_error("paste refused");
        }
        journal_.events.emplace_back("paste");
    }
    void sendEnter() override {
        if (enterFails_) {
            throw std::runtime_error("enter refused");
        }
        journal_.events.emplace_back("enter");
    }
    // The question itself is not journaled; only its effect on the later calls shows.
    bool canPaste() override { return !journal_.noPasteKey; }
    bool switchToNextPasteChord() override {
        // Having no further chord leaves no event. With otherChords at 1, the first call journals
        // "next chord" and returns true, and the second returns false.
        if (journal_.otherChords == 0) {
            return false;
        }
        --journal_.otherChords;
        journal_.events.emplace_back("next chord");
        return true;
    }

private:
    Journal& journal_;
    bool pasteFails_;
    bool enterFails_;
};

// Records the count it is given and returns at once, so no test spends real time waiting.
class FakeTiming final : public PasteTimingClient {
public:
    explicit FakeTiming(Journal& journal) : journal_(journal) {}
    void waitBeforeEnter(std::int64_t characterCount) override {
        journal_.events.push_back("wait:" + std::to_string(characterCount));
    }

private:
    Journal& journal_;
};

// Builds a controller whose three fakes share the given journal, which must outlive it. The flags
// come in the order paste, clipboard, Return, unlike the order of the clients, so calls that set
// one name it in a comment.
PasteController controller(Journal& journal, bool pasteFails = false, bool clipboardFails = false,
                           bool enterFails = false) {
    return PasteController(std::make_unique<FakeClipboard>(journal, clipboardFails),
                           std::make_unique<FakeKeyboard>(journal, pasteFails, enterFails),
                           std::make_unique<FakeTiming>(journal));
}

using Events = std::vector<std::string>;

} // namespace

// Here confirms is off, so each receipt is unknown, and the controller must still go on to Return.
// The wait is given characters, not bytes: "こんにちは" is 15 bytes in UTF-8 but must give "wait:5".
TEST(PasteControllerTest, SequencePerMode) {
    struct Case {
        std::string text;
        PasteMode mode;
        Events expected;
    };
    // A long text must reach the timing client with its full count of 301, neither cut nor capped
    // on the way.
    const std::string long301(301, 'a');
    const Case cases[] = {
        {"こんにちは", PasteMode::pasteOnly, {"clipboard:こんにちは", "paste"}},
        {"こんにちは", PasteMode::pasteThenEnter, {"clipboard:こんにちは", "paste", "wait:5", "enter"}},
        // Delivered as received: outer spaces and line breaks stay.
        {" 先頭に空白", PasteMode::pasteOnly, {"clipboard: 先頭に空白", "paste"}},
        {"\n改行\n", PasteMode::pasteThenEnter, {"clipboard:\n改行\n", "paste", "wait:4", "enter"}},
        // The wait counts user-perceived characters: kana + combining mark and an emoji sequence are
        // one each.
        {"か\u3099👨‍👩‍👧",
         PasteMode::pasteThenEnter,
         {"clipboard:か\u3099👨‍👩‍👧", "paste", "wait:2", "enter"}},
        {long301, PasteMode::pasteThenEnter, {"clipboard:" + long301, "paste", "wait:301", "enter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Events pile up in a journal, so each case needs a new one.
        Journal journal;
        // No guard is passed, and Return must then go out without asking anyone.
        controller(journal).paste(c.text, c.mode);
        EXPECT_EQ(journal.events, c.expected);
    }
}

// Blank covers more than ASCII: the ideographic space and the Unicode line separator count too.
// The check has to come before the first client call, or the user's clipboard would be lost for
// nothing.
TEST(PasteControllerTest, BlankTextTouchesNothing) {
    for (const std::string text : {"", " ", " \n\t\u3000\r\n", "\u2028"}) {
        for (PasteMode mode : {PasteMode::pasteOnly, PasteMode::pasteThenEnter}) {
            Journal journal;
            journal.clipboard = "earlier";
            try {
                controller(journal).paste(text, mode);
                // Reached only when paste() returns normally. An error of another type passes the
                // catch below and fails the test as an uncaught exception.
                ADD_FAILURE() << "no error for '" << text << "'";
            } catch (const PasteControllerError& error) {
                EXPECT_EQ(error.kind(), PasteControllerError::Kind::emptyText);
            }
            EXPECT_TRUE(journal.events.empty());
            EXPECT_EQ(journal.clipboard, "earlier");
        }
    }
}

// Breaks one client at a time and checks that its error reaches the caller and that no later step
// runs.
TEST(PasteControllerTest, AClientErrorStopsTheSequenceAtThatStep) {
    {
        Journal journal;
        EXPECT_THROW(controller(journal, /*pasteFails=*/true).paste("text", PasteMode::pasteThenEnter),
                     std::runtime_error);
        // The text stays on the clipboard; no wait and no Return follow.
        EXPECT_EQ(journal.events, (Events{"clipboard:text"}));
        EXPECT_EQ(journal.clipboard, "text");
    }
    {
        Journal journal;
        // The write is the first step, so its failure must also keep the chord back; otherwise the
        // window would receive whatever the clipboard held before.
        EXPECT_THROW(controller(journal, false, /*clipboardFails=*/true).paste("text", PasteMode::pasteOnly),
                     std::runtime_error);
        EXPECT_TRUE(journal.events.empty());
    }
    {
        Journal journal;
        // Caught by hand because EXPECT_THROW checks only the type, and the message matters here.
        try {
            controller(journal, false, false, /*enterFails=*/true).paste("text", PasteMode::pasteThenEnter);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "enter refused"); // passed on unchanged
        }
        // Return was tried after the wait, but the fake throws before journaling it, so the list
        // ends at the wait.
        EXPECT_EQ(journal.events, (Events{"clipboard:text", "paste", "wait:4"}));
    }
}

// The guard is asked once, after the wait and right before Return, so its answer reflects the
// state at the moment the key would go out. A refusal changes the result to enterWithheld but does
// not undo the paste.
TEST(PasteControllerTest, ReturnIsSentOnlyWhileTheGuardAllowsItAfterTheWait) {
    struct Case {
        PasteMode mode;
        bool allowed;
        PasteController::Result result;
        Events expected;
        int guardCalls;
    };
    const std::vector<Case> cases = {
        {PasteMode::pasteThenEnter,
         true,
         PasteController::Result::sent,
         {"clipboard:text", "paste", "wait:4", "guard", "enter"},
         1},
        {PasteMode::pasteThenEnter,
         false,
         PasteController::Result::enterWithheld,
         {"clipboard:text", "paste", "wait:4", "guard"},
         1},
        // Without Return there is nothing to guard.
        {PasteMode::pasteOnly, false, PasteController::Result::sent, {"clipboard:text", "paste"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + (c.allowed ? " allowed" : " refused"));
        Journal journal;
        int calls = 0;
        // The callback captures this round's locals by reference and must therefore run inside
        // paste(), not later.
        const PasteController::Result result = controller(journal).paste("text", c.mode, [&] {
            ++calls;
            journal.events.emplace_back("guard");
            return c.allowed;
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(journal.events, c.expected);
        EXPECT_EQ(calls, c.guardCalls);
    }
}

// Return follows only a text the window took; a chord it ignored is tried once more with the
// keyboard's next one, never a third time, and an untaken text ends without Return; so does one
// it asked for but never took, without another chord.
TEST(PasteControllerTest, ReturnWaitsForTheWindowToTakeTheTextAndAnIgnoredChordIsRetriedOnce) {
    using R = PasteReceipt;
    struct Case {
        const char* name;
        std::vector<PasteReceipt> receipts;
        int otherChords;
        PasteController::Result result;
        Events events;
    };
    const std::vector<Case> cases = {
        {"taken at once",
         {R::taken},
         1,
         PasteController::Result::sent,
         {"clipboard:こんにちは", "paste", "taken?1.5", "wait:5", "enter"}},
        {"the session cannot tell",
         {R::unknown},
         1,
         PasteController::Result::sent,
         {"clipboard:こんにちは", "paste", "taken?1.5", "wait:5", "enter"}},
        {"the second chord is taken",
         {R::notTaken, R::taken},
         1,
         PasteController::Result::sent,
         {"clipboard:こんにちは", "paste", "taken?1.5", "next chord", "paste", "taken?1.5", "wait:5",
          "enter"}},
        {"neither chord is taken",
         {R::notTaken, R::notTaken},
         2,
         PasteController::Result::notTaken,
         {"clipboard:こんにちは", "paste", "taken?1.5", "next chord", "paste", "taken?1.5"}},
        {"no other chord to try",
         {R::notTaken},
         0,
         PasteController::Result::notTaken,
         {"clipboard:こんにちは", "paste", "taken?1.5"}},
        {"the window was ready only after the chord: the same chord again",
         {R::readyTooLate, R::taken},
         1,
         PasteController::Result::sent,
         {"clipboard:こんにちは", "paste", "taken?1.5", "paste", "taken?1.5", "wait:5", "enter"}},
        {"ready too late twice: no third chord",
         {R::readyTooLate, R::readyTooLate},
         1,
         PasteController::Result::notTaken,
         {"clipboard:こんにちは", "paste", "taken?1.5", "paste", "taken?1.5"}},
        // Asked for but not taken: it may have pasted, so no second chord, and no Return.
        {"asked for, never taken",
         {R::unconfirmed, R::taken},
         1,
         PasteController::Result::notTaken,
         {"clipboard:こんにちは", "paste", "taken?1.5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        journal.confirms = true;
        journal.receipts = c.receipts;
        journal.otherChords = c.otherChords;
        EXPECT_EQ(controller(journal).paste("こんにちは", PasteMode::pasteThenEnter), c.result);
        EXPECT_EQ(journal.events, c.events);
    }
    // Without Return the text is still confirmed: an untaken one is reported as such.
    Journal journal;
    journal.confirms = true;
    journal.receipts = {R::notTaken};
    EXPECT_EQ(controller(journal).paste("こんにちは", PasteMode::pasteOnly),
              PasteController::Result::notTaken);

    // A window no key pastes into gets the text on the clipboard and no key at all.
    Journal keyless;
    keyless.noPasteKey = true;
    EXPECT_EQ(controller(keyless).paste("こんにちは", PasteMode::pasteThenEnter),
              PasteController::Result::noPasteKey);
    EXPECT_EQ(keyless.events, Events{"clipboard:こんにちは"});
}

// The clipboard hears of each chord right before it goes out (a read before it is no answer to
// it), and of the paste's end once, after everything the paste sent (Return included) whatever
// its outcome, so it can give back what it held before; never when no chord went out.
TEST(PasteControllerTest, TheClipboardHearsOfTheEndAfterTheWholePaste) {
    using R = PasteReceipt;
    struct Case {
        const char* name;
        PasteMode mode;
        std::vector<PasteReceipt> receipts;
        bool enterAllowed;
        bool noPasteKey;
        Events events;
    };
    const std::vector<Case> cases = {
        {"taken, then Return",
         PasteMode::pasteThenEnter,
         {R::taken},
         true,
         false,
         {"clipboard:text", "chord next", "paste", "taken?1.5", "wait:4", "guard", "enter", "ended"}},
        {"Return withheld",
         PasteMode::pasteThenEnter,
         {R::taken},
         false,
         false,
         {"clipboard:text", "chord next", "paste", "taken?1.5", "wait:4", "guard", "ended"}},
        {"no Return in the mode",
         PasteMode::pasteOnly,
         {R::taken},
         true,
         false,
         {"clipboard:text", "chord next", "paste", "taken?1.5", "ended"}},
        {"never taken, after the retry",
         PasteMode::pasteThenEnter,
         {R::readyTooLate, R::notTaken},
         true,
         false,
         {"clipboard:text", "chord next", "paste", "taken?1.5", "chord next", "paste", "taken?1.5", "ended"}},
        {"no key pastes: no chord, no end", PasteMode::pasteThenEnter, {}, true, true, {"clipboard:text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        journal.confirms = true;
        journal.journalsEnd = true;
        journal.receipts = c.receipts;
        journal.noPasteKey = c.noPasteKey;
        controller(journal).paste("text", c.mode, [&] {
            journal.events.emplace_back("guard");
            return c.enterAllowed;
        });
        EXPECT_EQ(journal.events, c.events);
    }
    // A chord that failed ends the paste with its error: nothing is given back.
    Journal failed;
    failed.journalsEnd = true;
    EXPECT_THROW(controller(failed, /*pasteFails=*/true).paste("text", PasteMode::pasteOnly),
                 std::runtime_error);
    EXPECT_EQ(failed.events, (Events{"clipboard:text", "chord next"}));
}

// Only the clipboard is null here; the other two clients are real fakes, so the error can come
// only from the missing one.
TEST(PasteControllerTest, MissingClientIsRejectedAtConstruction) {
    Journal journal;
    EXPECT_THROW(PasteController(nullptr, std::make_unique<FakeKeyboard>(journal),
                                 std::make_unique<FakeTiming>(journal)),
                 std::invalid_argument);
}

// The delay is the base plus a step for each character past the threshold, capped at the maximum.
// For 500 characters that is 0.18 + 200 * 0.0005 = 0.28 seconds. The cap is reached at 1240, where
// 0.18 + 940 * 0.0005 = 0.65.
TEST(AdaptivePasteEnterDelayTest, DelayGrowsPastTheThresholdUpToTheMaximum) {
    const AdaptivePasteEnterDelay standard = AdaptivePasteEnterDelay::standard();
    // Pins the standard values in the order base, threshold, step, maximum; the expected seconds
    // below are worked out from them.
    EXPECT_EQ(standard, (AdaptivePasteEnterDelay{0.18, 300, 0.0005, 0.65}));
    struct Case {
        std::int64_t characters;
        double seconds;
    };
    const Case cases[] = {
        {0, 0.18},         {1, 0.18},    {300, 0.18},  {301, 0.1805}, {500, 0.28}, {1000, 0.53},
        {1239, 0.6495},    {1240, 0.65}, {2000, 0.65}, {-5, 0.18}, // a negative count adds nothing
        {INT64_MAX, 0.65},
    };
    for (const Case& c : cases) {
        // Compared with a tolerance because steps such as 0.0005 have no exact binary form.
        EXPECT_NEAR(standard.delaySeconds(c.characters), c.seconds, 1e-12) << c.characters;
    }
    // With a threshold above the count only the base delay applies, never less.
    const AdaptivePasteEnterDelay custom{0.1, 1000, 0.01, 5.0};
    EXPECT_EQ(custom.delaySeconds(10), 0.1);
    // Ten characters past the threshold add 10 * 0.01 to the base of 0.1.
    EXPECT_NEAR(custom.delaySeconds(1010), 0.2, 1e-12);
}

namespace {

/// A clipboard and a timing client that answer later, when the test says so: the paste's waits
/// as an event loop runs them.
struct Later {
    std::vector<std::string> events;
    std::function<void(PasteReceipt)> taken;
    std::function<void()> delayPassed;
};

class LaterClipboard final : public ClipboardClient {
public:
    explicit LaterClipboard(std::shared_ptr<Later> later) : later_(std::move(later)) {}
    ~LaterClipboard() override { later_->events.emplace_back("clipboard client gone"); }
    std::optional<std::string> readString() override { return std::nullopt; }
    void writeString(const std::string& text) override { later_->events.push_back("clipboard:" + text); }
    void whenTaken(double, std::function<void(PasteReceipt)> then) override {
        later_->taken = std::move(then);
    }
    void pasteEnded() override { later_->events.emplace_back("ended"); }

private:
    std::shared_ptr<Later> later_;
};

class LaterKeyboard final : public KeyboardClient {
public:
    explicit LaterKeyboard(std::shared_ptr<Later> later) : later_(std::move(later)) {}
    void sendPaste() override { later_->events.emplace_back("paste"); }
    void sendEnter() override { later_->events.emplace_back("enter"); }

private:
    std::shared_ptr<Later> later_;
};

class LaterTiming final : public PasteTimingClient {
public:
    explicit LaterTiming(std::shared_ptr<Later> later) : later_(std::move(later)) {}
    void waitBeforeEnter(std::int64_t) override { ADD_FAILURE() << "the blocking wait is not used"; }
    void afterEnterDelay(std::int64_t characterCount, std::function<void()> then) override {
        later_->events.push_back("delay:" + std::to_string(characterCount));
        later_->delayPassed = std::move(then);
    }

private:
    std::shared_ptr<Later> later_;
};

} // namespace

// With waits that answer later, the sequence goes on from each answer, in the same order as the
// blocking one; the clients live until its end even when the controller is gone, and the
// completion comes once.
TEST(PasteControllerTest, TheWaitsAsContinuationsKeepTheSequence) {
    auto later = std::make_shared<Later>();
    std::vector<PasteController::Outcome> outcomes;
    bool enterAsked = false;
    {
        PasteController controller(std::make_unique<LaterClipboard>(later),
                                   std::make_unique<LaterKeyboard>(later),
                                   std::make_unique<LaterTiming>(later));
        controller.paste(
            "今日は", PasteMode::pasteThenEnter,
            [&] {
                enterAsked = true;
                return true;
            },
            [&](const PasteController::Outcome& outcome) { outcomes.push_back(outcome); });
    }
    EXPECT_EQ(later->events, (Events{"clipboard:今日は", "paste"})) << "waiting for the window";
    ASSERT_TRUE(later->taken);
    std::exchange(later->taken, nullptr)(PasteReceipt::taken);
    EXPECT_EQ(later->events.back(), "delay:3");
    EXPECT_FALSE(enterAsked);
    ASSERT_TRUE(later->delayPassed);
    std::exchange(later->delayPassed, nullptr)();
    EXPECT_TRUE(enterAsked);
    EXPECT_EQ(later->events,
              (Events{"clipboard:今日は", "paste", "delay:3", "enter", "ended", "clipboard client gone"}));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, PasteController::Result::sent);
    EXPECT_FALSE(outcomes[0].error);
}

TEST(PasteControllerTest, TheBlockingPasteRefusesClientsThatAnswerLater) {
    auto later = std::make_shared<Later>();
    PasteController controller(std::make_unique<LaterClipboard>(later),
                               std::make_unique<LaterKeyboard>(later), std::make_unique<LaterTiming>(later));
    EXPECT_THROW(controller.paste("x", PasteMode::pasteOnly), std::logic_error);
    std::exchange(later->taken, nullptr)(PasteReceipt::taken); // answering later harms nothing
}
