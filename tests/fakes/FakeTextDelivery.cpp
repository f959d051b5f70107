#include "FakeTextDelivery.h"

#include <stdexcept>
#include <utility>

namespace sorvane::fakes {

class FakeTextDelivery::Clipboard final : public ClipboardClient {
public:
    explicit Clipboard(std::shared_ptr<FakeTextDelivery> owner) : owner_(std::move(owner)) {}
    std::optional<std::string> readString() override { return owner_->clipboard_; }
    void writeString(const std::string& text) override { owner_->writeClipboard(text); }
    PasteReceipt waitUntilTaken(double limitSeconds) override { return owner_->waitUntilTaken(limitSeconds); }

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
    void waitBeforeEnter(std::int64_t characterCount) override {
        owner_->waitBeforeEnter(delay_.delaySeconds(characterCount));
    }

private:
    std::shared_ptr<FakeTextDelivery> owner_;
    AdaptivePasteEnterDelay delay_;
};

std::unique_ptr<ClipboardClient> FakeTextDelivery::makeClipboardClient() {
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
    if (nextPasteFailure_) {
        const std::string message = *nextPasteFailure_;
        nextPasteFailure_.reset();
        throw std::runtime_error(message);
    }
    const std::string text = clipboard_.value_or("");
    const std::size_t index = events_->add("paste " + text + " pasteOnly");
    pastes_.push_back(Paste{text, false, index});
}

void FakeTextDelivery::sendEnter() {
    if (pastes_.empty() || pastes_.back().enterSent) {
        throw std::logic_error("Return sent without a paste before it");
    }
    Paste& paste = pastes_.back();
    paste.enterSent = true;
    events_->replace(paste.eventIndex, "paste " + paste.text + " pasteThenEnter");
}

PasteReceipt FakeTextDelivery::waitUntilTaken(double limitSeconds) {
    if (untakenPastes_ == 0) {
        return PasteReceipt::unknown;
    }
    --untakenPastes_;
    loop_->blockMainThread(limitSeconds);
    events_->add("paste not taken");
    return PasteReceipt::notTaken;
}

bool FakeTextDelivery::switchChord() {
    if (!anotherChord_) {
        return false;
    }
    anotherChord_ = false;
    events_->add("paste chord switched");
    return true;
}

void FakeTextDelivery::waitBeforeEnter(double seconds) {
    enterDelays_.push_back(seconds);
    loop_->blockMainThread(seconds);
    if (auto action = std::exchange(duringWait_, nullptr)) {
        action();
    }
}

} // namespace sorvane::fakes
