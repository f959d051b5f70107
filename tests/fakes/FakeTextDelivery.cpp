/*
 * Three small clients, for clipboard, keyboard and timing, forward to one shared FakeTextDelivery,
 * which holds the state and writes the event log. A paste is logged as pasteOnly and its entry is
 * rewritten if Return follows, so one paste stays one event. Waits that take time are posted on
 * the virtual main loop and go on through a callback, without blocking the caller.
 */
#include "FakeTextDelivery.h"

#include <stdexcept>
#include <utility>

namespace sorvane::fakes {

class FakeTextDelivery::Clipboard final : public ClipboardClient {
public:
    explicit Clipboard(std::shared_ptr<FakeTextDelivery> owner) : owner_(std::move(owner)) {}
    std::optional<std::string> readString() override { return owner_->clipboard_; }
    void writeString(const std::string& text) override { owner_->writeClipboard(text); }
    void whenTaken(double limitSeconds, std::function<void(PasteReceipt)> then) override {
        owner_->whenTaken(limitSeconds, std::move(then));
    }

private:
    std::shared_ptr<FakeTextDelivery> owner_;
};

class FakeTextDelivery::Keyboard final : public KeyboardClient {
public:
    explicit Keyboard(std::shared_ptr<FakeTextDelivery> owner) : owner_(std::move(owner)) {}
    void sendPaste() override { owner_->sendPaste(); }
    void sendEnter() override { owner_->sendEnter(); }
    bool switchToNextPasteChord() override { return owner_->switchChord(); }
    std::optional<bool> targetIsTerminal() override { return owner_->targetIsTerminal_; }

private:
    std::shared_ptr<FakeTextDelivery> owner_;
};

class FakeTextDelivery::Timing final : public PasteTimingClient {
public:
    Timing(std::shared_ptr<FakeTextDelivery> owner, AdaptivePasteEnterDelay delay)
        : owner_(std::move(owner)), delay_(delay) {}
    void waitBeforeEnter(std::int64_t) override {
        // Only the continuation form, afterEnterDelay(), is supported; a blocking wait is reported
        // as a test error.
        throw std::logic_error("the paste waits as a continuation");
    }
    void afterEnterDelay(std::int64_t characterCount, std::function<void()> then) override {
        owner_->afterEnterDelay(delay_.delaySeconds(characterCount), std::move(then));
    }

private:
    std::shared_ptr<FakeTextDelivery> owner_;
    AdaptivePasteEnterDelay delay_;
};

std::unique_ptr<ClipboardClient> FakeTextDelivery::makeClipboardClient() {
    // shared_from_this() needs this object to be owned by a shared_ptr already; the client then
    // keeps it alive.
    return std::make_unique<Clipboard>(shared_from_this());
}

std::unique_ptr<KeyboardClient> FakeTextDelivery::makeKeyboardClient() {
    return std::make_unique<Keyboard>(shared_from_this());
}

std::unique_ptr<PasteTimingClient>
FakeTextDelivery::makePasteTimingClient(const AdaptivePasteEnterDelay& delay) {
    return std::make_unique<Timing>(shared_from_this(), delay);
}

void FakeTextDelivery::writeClipboard(const std::string& text) {
    clipboard_ = text;
    events_->add("clipboard " + text);
}

void FakeTextDelivery::sendPaste() {
    // A scripted failure is used up by one paste and leaves no event and no Paste record.
    if (nextPasteFailure_) {
        const std::string message = *nextPasteFailure_;
        nextPasteFailure_.reset();
        throw std::runtime_error(message);
    }
    const std::string text = clipboard_.value_or("");
    // The index lets sendEnter() find this entry again after other events have been added.
    const std::size_t index = events_->add("paste " + text + " pasteOnly");
    pastes_.push_back(Paste{text, false, index});
}

void FakeTextDelivery::sendEnter() {
    // Each paste accepts one Return, so a second one without a new paste throws as well.
    if (pastes_.empty() || pastes_.back().enterSent) {
        throw std::logic_error("Return sent without a paste before it");
    }
    Paste& paste = pastes_.back();
    paste.enterSent = true;
    events_->replace(paste.eventIndex, "paste " + paste.text + " pasteThenEnter");
}

void FakeTextDelivery::whenTaken(double limitSeconds, std::function<void(PasteReceipt)> then) {
    // With no untaken paste scripted, the callback runs before this function returns, not from the
    // loop.
    if (untakenPastes_ == 0) {
        then(PasteReceipt::unknown);
        return;
    }
    // After leaveNextPastesUntaken(1) and a limit of 2.0, this wait reports notTaken 2.0 virtual
    // seconds later, and the next wait gets unknown at once.
    --untakenPastes_;
    loop_->postDelayed(limitSeconds, [events = events_, then = std::move(then)] {
        events->add("paste not taken");
        then(PasteReceipt::notTaken);
    });
}

bool FakeTextDelivery::switchChord() {
    if (!anotherChord_) {
        return false;
    }
    // Cleared on use, so a second switch returns false until the test offers a chord again.
    anotherChord_ = false;
    events_->add("paste chord switched");
    return true;
}

void FakeTextDelivery::afterEnterDelay(double seconds, std::function<void()> then) {
    enterDelays_.push_back(seconds);
    loop_->postDelayed(seconds, [self = shared_from_this(), then = std::move(then)] {
        // Emptied before the call so the action runs once, yet may set another for a later wait.
        // It runs ahead of then(), which therefore sees whatever the action changed.
        if (auto action = std::exchange(self->duringWait_, nullptr)) {
            action();
        }
        then();
    });
}

} // namespace sorvane::fakes
