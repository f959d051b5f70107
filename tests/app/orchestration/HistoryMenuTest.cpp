// The "履歴" menu's choices in the delegate: the entries it lists, pasting and copying a text, and
// re-sending a kept recording, whose text goes to the popup and the clipboard only.
#include "AppDelegateFixture.h"

#include <gmock/gmock.h>

namespace sorvane::testing {
namespace {

using ::testing::EndsWith;
using ::testing::IsEmpty;

// Drives the history actions that a launched delegate hands to the status menu, and checks the
// effects they leave behind. The helper here builds entries that are put straight into the fake
// file store; the menu's actions then list, paste, copy or re-send them by id. After the fake loop
// has been advanced, results are read from the shared event list, the log and the fakes for
// transcription, delivery and files. The second fixture comes from the other side: it arranges
// failing recordings, compares the notifications they raise, and re-sends an entry through one of
// them.
HistoryEntry entry(std::uint64_t id, HistoryOutcome outcome, std::string text, std::string reason = {},
                   std::string audio = {}) {
    HistoryEntry e;
    e.id = id;
    e.outcome = outcome;
    e.text = std::move(text);
    e.reason = std::move(reason);
    e.audioFile = std::move(audio);
    e.stopSource = "carbon-hotkey";
    return e;
}

class HistoryMenu : public AppDelegateFixture {
protected:
    void SetUp() override {
        // The store lists entries oldest first, while the menu shows them newest first, so entry 4
        // is expected at index 0 and entry 2, the one with a kept recording, at index 2.
        env.files->entries = {
            entry(1, HistoryOutcome::pasted, "古い"),
            entry(2, HistoryOutcome::failed, "", "通信できませんでした", "Sorvane-2.m4a"),
            entry(3, HistoryOutcome::pasted, "あいうえおかきくけこさしすせそたちつてとなにぬ"),
            entry(4, HistoryOutcome::failed, "", "APIキーが設定されていません"),
        };
        launch();
    }

    /// What reached the clipboard and the paste keys, in order.
    std::vector<std::string> clipboardAndPastes() {
        std::vector<std::string> deliveries;
        for (const std::string& event : effectsSince(0)) {
            if (event.starts_with("clipboard ") || event.starts_with("paste ")) {
                deliveries.push_back(event);
            }
        }
        return deliveries;
    }
};

TEST_F(HistoryMenu, ListsTheNewestWithTheirTextOrReason) {
    const std::vector<HistoryMenuEntry> menu = env.statusMenu->actions().recentHistory();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].id, 4u);
    EXPECT_THAT(menu[0].title, EndsWith("  APIキーが設定されていません"));
    EXPECT_FALSE(menu[0].hasText);
    EXPECT_FALSE(menu[0].hasAudio);
    // The text of entry 3 has 23 characters. The title keeps the first 20 and adds an ellipsis, so
    // the last three are cut. The limit counts characters, not bytes, which would be 60 here in
    // UTF-8.
    EXPECT_THAT(menu[1].title, EndsWith("  あいうえおかきくけこさしすせそたちつてと…")) << "20 characters";
    EXPECT_TRUE(menu[1].hasText);
    EXPECT_TRUE(menu[2].hasAudio);

    // Sixteen more entries make 20 in the store, and the list stops at 10, ids 20 down to 11. They
    // are added after the launch, so the list must be read from the store at each call and not
    // kept from the start.
    for (std::uint64_t id = 5; id <= 20; ++id) {
        env.files->entries.push_back(entry(id, HistoryOutcome::pasted, "x"));
    }
    const std::vector<HistoryMenuEntry> full = env.statusMenu->actions().recentHistory();
    ASSERT_EQ(full.size(), 10u);
    EXPECT_EQ(full.front().id, 20u);
    EXPECT_EQ(full.back().id, 11u);
}

TEST_F(HistoryMenu, PasteAndCopyDeliverTheText) {
    env.statusMenu->actions().pasteHistoryEntry(1);
    env.statusMenu->actions().copyHistoryEntry(3);
    env.statusMenu->actions().pasteHistoryEntry(2); // no text: nothing
    env.loop->runDue();
    const std::vector<std::string> deliveries = clipboardAndPastes();
    EXPECT_EQ(deliveries,
              (std::vector<std::string>{"clipboard 古い", "paste 古い pasteOnly",
                                        "clipboard あいうえおかきくけこさしすせそたちつてとなにぬ"}));
    EXPECT_TRUE(logged("history paste id=2 skipped no text"));
}

// An entry written before its text was made safe, or edited by hand, is made safe again; into a
// terminal its line breaks become spaces.
TEST_F(HistoryMenu, PastedTextIsMadeDeliverableAndOneLineForATerminal) {
    env.files->entries.push_back(entry(5, HistoryOutcome::pasted, "touch a\x1b[201~\ntouch b\u202e"));
    env.statusMenu->actions().pasteHistoryEntry(5);
    env.statusMenu->actions().copyHistoryEntry(5);
    env.delivery->setTargetIsTerminal(true);
    env.statusMenu->actions().pasteHistoryEntry(5);
    env.loop->runDue();
    const std::vector<std::string> deliveries = clipboardAndPastes();
    EXPECT_EQ(deliveries,
              (std::vector<std::string>{"clipboard touch a\ntouch b", "paste touch a\ntouch b pasteOnly",
                                        "clipboard touch a\ntouch b", "clipboard touch a touch b",
                                        "paste touch a touch b pasteOnly"}));
}

TEST_F(HistoryMenu, ResendPutsTheTextInThePopupAndOnTheClipboardNeverIntoAWindow) {
    env.transcription->setText("届きました");
    env.statusMenu->actions().resendHistoryEntry(2);
    runUntil(5.0);
    EXPECT_TRUE(logged("history resend id=2 url=/kept/Sorvane-2.m4a"));
    EXPECT_EQ(env.transcription->requestCount(), 1);
    EXPECT_TRUE(env.events->contains("clipboard 届きました"));
    EXPECT_TRUE(env.events->contains("popup show 届きました 3.0"));
    EXPECT_THAT(env.delivery->pastes(), IsEmpty());
    EXPECT_THAT(env.files->recorded, IsEmpty()) << "the entry keeps its audio; no new entry";
    EXPECT_THAT(env.files->removed, IsEmpty());

    // A quiet recording dropped as a hallucination comes back too: the user asked for it.
    env.audio = {2.0, -35.0, -20.0};
    // With this audio and this text a fresh recording is dropped as a hallucination and shows no
    // popup. The re-send skips that filter.
    env.transcription->setText("ご視聴ありがとうございました");
    env.statusMenu->actions().resendHistoryEntry(2);
    runUntil(10.0);
    EXPECT_TRUE(env.events->contains("popup show ご視聴ありがとうございました 3.0"));

    // A failure shows the failed look and leaves the recording where it is.
    env.transcription->setStatus(401);
    // Entry 2 can be sent a third time because neither a success nor a failure removes its audio.
    env.statusMenu->actions().resendHistoryEntry(2);
    runUntil(15.0);
    EXPECT_EQ(env.overlay->state(), OverlayWindowController::State::failed);
    EXPECT_THAT(env.files->recorded, IsEmpty());
    EXPECT_THAT(env.delivery->pastes(), IsEmpty());

    // Entry 4 failed before without a kept file, so the call is turned down and logged at once,
    // with no need to run the loop.
    env.statusMenu->actions().resendHistoryEntry(4);
    EXPECT_TRUE(logged("history resend id=4 skipped no audio"));
}

class FailureNotification : public AppDelegateFixture {
protected:
    void SetUp() override {
        launch();
        env.recorder->setLevel(0.6);
    }
    std::vector<std::string> notifications() const {
        std::vector<std::string> out;
        for (const std::string& event : env.events->texts()) {
            if (event.starts_with("notify ")) {
                out.push_back(event);
            }
        }
        return out;
    }
};

// Each failure kind names its reason in Japanese; "再送信" is offered where the audio was kept, and
// choosing it sends that entry again. Silence, a cancel and a paste notify nothing.
TEST_F(FailureNotification, NamesTheReasonAndOffersResendWhereTheAudioWasKept) {
    env.transcription->answerNext(401);
    recordWithMenu(1.0, 3.0);
    env.transcription->answerNext(429, 30.0);
    recordWithMenu(10.0, 12.0);
    // One recording uses up both failures, since a request that gets no response is tried once
    // more. With only one failure queued, the retry would get an answer and no notification would
    // follow.
    env.transcription->failNextWithTransportError("Connection refused");
    env.transcription->failNextWithTransportError("Connection refused");
    recordWithMenu(20.0, 22.0);
    env.apiKey.reset();
    recordWithMenu(30.0, 32.0);
    env.apiKey = "gsk_key";
    recordWithMenu(40.0, 42.0); // pasted
    env.audio = {0.3, -20.0, -3.0};
    recordWithMenu(50.0, 52.0); // silence
    // The number after "resend=" is the id of the entry recorded for that failure, counted from 1
    // in the order of the recordings. The 30 seconds in the second text come from the value passed
    // with the 429 answer.
    EXPECT_EQ(notifications(), (std::vector<std::string>{
                                   "notify APIキーが無効です resend=1",
                                   "notify レート制限中です（30秒後に再試行できます） resend=2",
                                   "notify 通信できませんでした resend=3",
                                   "notify APIキーが設定されていません resend=4",
                               }));

    env.audio = {2.0, -20.0, -3.0};
    env.files->entries = {entry(1, HistoryOutcome::failed, "", "HTTP 401", "Sorvane-1.m4a")};
    env.transcription->setText("再送の結果");
    env.notifications->resend(1);
    runUntil(60.0);
    EXPECT_TRUE(logged("history resend id=1 url=/kept/Sorvane-1.m4a"));
    EXPECT_TRUE(env.events->contains("popup show 再送の結果 3.0"));
    // The count of one is the recording made at 40.0, so the re-sent text added no paste.
    EXPECT_EQ(env.delivery->pastes().size(), 1u) << "only the dictation that was pasted";
}

} // namespace
} // namespace sorvane::testing
