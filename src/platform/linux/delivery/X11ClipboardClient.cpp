#include "platform/linux/delivery/X11ClipboardClient.h"

#include "app/DebugLog.h"
#include "platform/linux/delivery/ClipboardWatchers.h"
#include "platform/linux/delivery/X11ClipboardRestore.h"
#include "platform/linux/qt/QtClipboardClient.h"
#include "platform/linux/qt/QtMainLoop.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11SelectionOwner.h"
#include "platform/linux/x11/X11WindowProperties.h"

#include <QEventLoop>
#include <QTimer>
#include <cmath>
#include <utility>

namespace sorvane {

namespace {

int milliseconds(double seconds) {
    return static_cast<int>(std::ceil(seconds * 1000.0));
}

} // namespace

/// One wait of `when`: its timers, and what runs at its end.
struct X11ClipboardClient::Wait {
    QTimer poll; // a selection lost to another program comes as no request
    QTimer limit;
    std::function<bool()> done;
    std::function<void()> then;
    bool ended = false;
};

X11ClipboardClient::X11ClipboardClient(std::shared_ptr<X11Connection> connection,
                                       std::shared_ptr<X11SelectionOwner> owner,
                                       std::shared_ptr<QtMainLoop> mainLoop,
                                       std::shared_ptr<PasteChordProbe> chord,
                                       std::shared_ptr<ClipboardWatchers> watchers,
                                       std::unique_ptr<X11ClipboardRestore> restore)
    : watchers_(std::move(watchers)), connection_(std::move(connection)), owner_(std::move(owner)),
      mainLoop_(std::move(mainLoop)), chord_(std::move(chord)), restore_(std::move(restore)) {}

X11ClipboardClient::~X11ClipboardClient() {
    if (wait_ && !wait_->ended) {
        owner_->setHandOverHandler({});
    }
}

std::optional<std::string> X11ClipboardClient::readString() {
    if (std::optional<std::string> own = owner_->text()) {
        return own; // asking Qt would ask this very process, on a connection it does not serve
    }
    return QtClipboardClient().readString();
}

void X11ClipboardClient::writeString(const std::string& text) {
    target_ = chord_->window();
    if (restore_) {
        restore_->save();
    }
    // Given back after the paste, the text is marked so clipboard managers keep no copy.
    owner_->own(text, restore_ != nullptr);
    const PasteChord& chord = chord_->chord();
    if (chord.shortcut == PasteShortcut::shiftInsert) {
        owner_->ownPrimary();
    }
    if (target_) {
        // A program that watches the clipboard (GNOME Terminal enables its paste action only
        // once it knows the new content's formats) asks for them at once: a paste key that
        // came before its answer would be ignored. Wait briefly for that question, unless the
        // program was seen not to ask.
        program_ = chord.windowClass.value_or("");
        if (watchers_->shouldWait(program_)) {
            waitFor([this, target = *target_] { return owner_->askedByClientOf(target); },
                    watchers_->knownToAsk(program_) ? knownWatcherWaitSeconds : watcherWaitSeconds);
            askedBeforeChord_ = owner_->askedByClientOf(*target_);
            watchers_->learnBeforeChord(program_, askedBeforeChord_);
        }
        requestsBeforeChord_ = owner_->requestsFromClientOf(*target_);
    }
}

void X11ClipboardClient::beforePasteChord() {
    owner_->markChord();
}

void X11ClipboardClient::whenTaken(double limitSeconds, std::function<void(PasteReceipt)> then) {
    if (!target_) {
        then(PasteReceipt::unknown);
        return;
    }
    const xcb_window_t target = *target_;
    // A clipboard manager that takes the selection over answers the window itself.
    auto takenOrGone = [owner = owner_, target] {
        return owner->handedOverToClientOf(target) || !owner->text();
    };
    when(takenOrGone, limitSeconds, [this, target, takenOrGone, then = std::move(then)]() mutable {
        if (!owner_->handedOverToClientOf(target) && owner_->text()) {
            // The window may be pasting, slowly: it asked something after the chord (the formats,
            // before the text), or an input method holds the keys a while before the window gets
            // them (fcitx5 and ibus answer each key over D-Bus). Another chord now could paste
            // twice; it gets longer to ask for the text.
            const bool askedAfterChord =
                owner_->requestsFromClientOf(target) > requestsBeforeChord_ + (askedBeforeChord_ ? 0 : 1);
            if (askedAfterChord || inputMethodServes(*connection_)) {
                DebugLog::write(
                    std::string("paste pending: ") +
                    (askedAfterChord ? "the window asked after the chord" : "an input method runs") +
                    "; waiting longer for the text");
                when(takenOrGone, pendingPasteExtraSeconds,
                     [this, target, then = std::move(then)] { then(receipt(target)); });
                return;
            }
        }
        then(receipt(target));
    });
}

PasteReceipt X11ClipboardClient::receipt(xcb_window_t target) {
    requestsBeforeChord_ = owner_->requestsFromClientOf(target);
    const bool taken = owner_->handedOverToClientOf(target);
    if (taken) {
        takenAt_ = std::chrono::steady_clock::now();
        handOversWhenTaken_ = owner_->handOvers().size();
    }
    if (taken && ++waits_ > 1) {
        watchers_->learnTakenOnRetry(program_);
    } else if (!taken) {
        ++waits_;
    }
    if (!taken && !owner_->text()) {
        // Another program holds the text now and answers for it: whether the window took it
        // cannot be known, and a second chord could paste it twice.
        DebugLog::write("paste unconfirmed: another program took the clipboard over");
        return PasteReceipt::unknown;
    }
    if (!taken && owner_->answeredAfterChordToClientOf(target)) {
        // Asked for in the window's name after the chord, but the answer was never taken:
        // another program may have asked (X names no sender), or the window reads in a way
        // of its own. A second chord could paste twice, and Return must wait for a paste.
        DebugLog::write("paste unconfirmed: the text was asked for in the window's name but never taken "
                        "requests=" +
                        std::to_string(owner_->handOvers().size()));
        return PasteReceipt::unconfirmed;
    }
    if (!taken && !askedBeforeChord_ && owner_->askedByClientOf(target)) {
        // It asked for the formats only after the chord, which it ignored for want of them.
        askedBeforeChord_ = true;
        watchers_->learnTakenOnRetry(program_);
        DebugLog::write("paste not taken: the window asked for the clipboard's formats only after the "
                        "chord; the chord is sent again");
        return PasteReceipt::readyTooLate;
    }
    DebugLog::write(std::string("paste ") + (taken ? "taken" : "not taken") +
                    " requests=" + std::to_string(owner_->handOvers().size()));
    return taken ? PasteReceipt::taken : PasteReceipt::notTaken;
}

void X11ClipboardClient::pasteEnded() {
    if (!restore_) {
        return;
    }
    const bool confirmed = target_ && owner_->handedOverToClientOf(*target_);
    if (confirmed) {
        waitUntilReadingStops();
    }
    restore_->restore(confirmed, takenAt_);
}

void X11ClipboardClient::waitUntilReadingStops() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::size_t seen = owner_->handOvers().size();
    if (seen != handOversWhenTaken_) {
        takenAt_ = start; // read again since the confirmation, at some moment: count from now
    }
    for (;;) {
        const double quiet = std::chrono::duration<double>(Clock::now() - takenAt_).count();
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (quiet >= readingStoppedSeconds || waited >= readingStoppedLimitSeconds || !owner_->text()) {
            return;
        }
        waitFor([&] { return owner_->handOvers().size() != seen || !owner_->text(); },
                readingStoppedSeconds - quiet);
        if (owner_->handOvers().size() != seen) {
            seen = owner_->handOvers().size();
            takenAt_ = Clock::now();
        }
    }
}

void X11ClipboardClient::waitFor(const std::function<bool()>& done, double limitSeconds) {
    connection_->dispatchPending();
    if (done()) {
        return;
    }
    const QtMainLoop::Deferral deferral(*mainLoop_);
    QEventLoop wait;
    owner_->setHandOverHandler([&] {
        if (done()) {
            wait.quit();
        }
    });
    QTimer poll; // a selection lost to another program comes as no request
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (done()) {
            wait.quit();
        }
    });
    poll.start(20);
    QTimer::singleShot(milliseconds(limitSeconds), Qt::PreciseTimer, &wait, &QEventLoop::quit);
    wait.exec(QEventLoop::ExcludeUserInputEvents);
    owner_->setHandOverHandler({});
}

void X11ClipboardClient::when(std::function<bool()> done, double limitSeconds, std::function<void()> then) {
    connection_->dispatchPending();
    if (done()) {
        then();
        return;
    }
    auto wait = std::make_shared<Wait>();
    wait->done = std::move(done);
    wait->then = std::move(then);
    wait_ = wait;
    // The end is posted: the continuation may end the paste and drop this client, which must not
    // happen inside one of its own timers or handlers.
    const auto end = [mainLoop = mainLoop_, owner = owner_, weak = std::weak_ptr<Wait>(wait)] {
        const std::shared_ptr<Wait> ending = weak.lock();
        if (!ending || ending->ended) {
            return;
        }
        ending->ended = true;
        ending->poll.stop();
        ending->limit.stop();
        mainLoop->post([owner, ending] {
            owner->setHandOverHandler({});
            std::exchange(ending->then, nullptr)();
        });
    };
    owner_->setHandOverHandler([weak = std::weak_ptr<Wait>(wait), end] {
        if (const std::shared_ptr<Wait> current = weak.lock(); current && current->done()) {
            end();
        }
    });
    QObject::connect(&wait->poll, &QTimer::timeout, [raw = wait.get(), end] {
        if (raw->done()) {
            end();
        }
    });
    wait->poll.start(20);
    wait->limit.setSingleShot(true);
    wait->limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wait->limit, &QTimer::timeout, end);
    wait->limit.start(milliseconds(limitSeconds));
}

} // namespace sorvane
