/*
 * Delivers a text to the focused window as a chain of steps: write the clipboard, send a paste
 * chord, wait for the receipt, perhaps send a second chord, wait again, press Return. A Sequence
 * holds the state of one paste and is kept alive by the continuation it hands to a client, while
 * the clients themselves are shared with the controller. Exceptions caught in a step travel to the
 * completion inside the Outcome. The blocking overload runs the same chain and turns that Outcome
 * back into a return value or a throw.
 */
#include "core/delivery/PasteController.h"

#include "core/util/Text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sorvane {

// Grows linearly above the threshold and is then capped. With the standard values, 500 characters
// give 0.18 + 200 * 0.0005 = 0.28 s, and the 0.65 s cap is reached at 1240 characters.
double AdaptivePasteEnterDelay::delaySeconds(std::int64_t characterCount) const {
    // Counted in floating point so that a huge count cannot overflow the subtraction.
    const double beyondThreshold =
        std::max(0.0, static_cast<double>(characterCount) - static_cast<double>(longTextThreshold));
    return std::min(baseDelaySeconds + additionalDelayPerCharacter * beyondThreshold, maximumDelaySeconds);
}

void DefaultPasteTimingClient::waitBeforeEnter(std::int64_t characterCount) {
    const double seconds = delay.delaySeconds(characterCount);
    // The negated comparison also catches NaN, which a plain `seconds <= 0.0` would let through.
    if (!(seconds > 0.0) || !std::isfinite(seconds)) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

PasteControllerError::PasteControllerError(Kind kind)
    : std::runtime_error("PasteControllerError.emptyText: the text to paste is empty"), kind_(kind) {}

PasteController::PasteController(std::unique_ptr<ClipboardClient> clipboard,
                                 std::unique_ptr<KeyboardClient> keyboard,
                                 std::unique_ptr<PasteTimingClient> timing)
    : clients_(
          std::make_shared<Clients>(Clients{std::move(clipboard), std::move(keyboard), std::move(timing)})) {
    // The members are checked because the parameters were moved from above and are null by now.
    if (!clients_->clipboard || !clients_->keyboard || !clients_->timing) {
        throw std::invalid_argument("PasteController needs a clipboard, a keyboard and a timing client");
    }
}

/// One paste on its way: each step runs when the one before it has ended.
struct PasteController::Sequence : std::enable_shared_from_this<Sequence> {
    std::shared_ptr<Clients> clients;
    std::string text;
    PasteMode mode = PasteMode::pasteThenEnter;
    std::function<bool()> mayPressEnter;
    Completion done;

    // `done` is emptied before it is called, so a second finish, even one made from inside the
    // completion, does nothing.
    void finish(Outcome outcome) {
        if (done) {
            std::exchange(done, nullptr)(outcome);
        }
    }
    // Call this only inside a catch block: elsewhere std::current_exception() is null, and the
    // Outcome would read as a plain `sent`.
    void fail() {
        Outcome outcome;
        outcome.error = std::current_exception();
        finish(outcome);
    }
    /// The paste's end: after the whole sequence, whatever it came to.
    void end(Result result) {
        // The clipboard client hears of the end before the caller does, and if it throws, that
        // error replaces the result.
        try {
            clients->clipboard->pasteEnded();
        } catch (...) {
            fail();
            return;
        }
        finish(Outcome{result, nullptr});
    }

    void start() {
        try {
            // Blank text is rejected before the write, so the clipboard keeps what it held.
            if (text::trimWhitespaceAndNewlines(text).empty()) {
                throw PasteControllerError(PasteControllerError::Kind::emptyText);
            }
            // The text goes out as received: leading and trailing spaces and line breaks are kept.
            clients->clipboard->writeString(text);
            if (!clients->keyboard->canPaste()) {
                // Uses finish rather than end, because no chord was sent and pasteEnded must not
                // follow.
                finish(Outcome{Result::noPasteKey, nullptr});
                return;
            }
            clients->clipboard->beforePasteChord();
            clients->keyboard->sendPaste();
        } catch (...) {
            fail();
            return;
        }
        // Capturing `self` keeps the sequence alive after paste has returned. With the default
        // whenTaken the rest of the chain runs inside this call.
        clients->clipboard->whenTaken(takeLimitSeconds, [self = shared_from_this()](PasteReceipt receipt) {
            self->firstChordAnswered(receipt);
        });
    }

    void firstChordAnswered(PasteReceipt receipt) {
        // Nothing asked for the text, so nothing was inserted: one more chord cannot paste twice. A
        // window that was not ready for the first chord gets the same one again; otherwise the
        // keyboard's next candidate is tried.
        try {
            // The order matters: readyTooLate short-circuits, so the keyboard is not switched and
            // repeats its chord. When notTaken finds no further chord, the receipt goes on to
            // chordAnswered and ends the paste.
            if (receipt == PasteReceipt::readyTooLate ||
                (receipt == PasteReceipt::notTaken && clients->keyboard->switchToNextPasteChord())) {
                clients->clipboard->beforePasteChord();
                clients->keyboard->sendPaste();
            } else {
                chordAnswered(receipt);
                return;
            }
        } catch (...) {
            fail();
            return;
        }
        // The second receipt goes straight to chordAnswered, which limits a paste to two chords.
        clients->clipboard->whenTaken(takeLimitSeconds, [self = shared_from_this()](PasteReceipt again) {
            self->chordAnswered(again);
        });
    }

    void chordAnswered(PasteReceipt receipt) {
        // `unknown` is let through like `taken`: where the session cannot tell, Return relies on
        // the delay alone.
        if (receipt == PasteReceipt::notTaken || receipt == PasteReceipt::readyTooLate ||
            receipt == PasteReceipt::unconfirmed) {
            end(Result::notTaken);
            return;
        }
        if (mode == PasteMode::pasteOnly) {
            end(Result::sent);
            return;
        }
        // The delay is sized by graphemes, since text.size() would count UTF-8 bytes and lengthen
        // the wait for non-ASCII text.
        clients->timing->afterEnterDelay(static_cast<std::int64_t>(text::graphemeCount(text)),
                                         [self = shared_from_this()] { self->delayPassed(); });
    }

    void delayPassed() {
        try {
            // An empty function means no check. Withholding Return still goes through end, as a
            // chord was sent.
            if (mayPressEnter && !mayPressEnter()) {
                end(Result::enterWithheld);
                return;
            }
            clients->keyboard->sendEnter();
        } catch (...) {
            fail();
            return;
        }
        end(Result::sent);
    }
};

void PasteController::paste(const std::string& text, PasteMode mode, std::function<bool()> mayPressEnter,
                            Completion done) {
    auto sequence = std::make_shared<Sequence>();
    sequence->clients = clients_;
    sequence->text = text;
    sequence->mode = mode;
    sequence->mayPressEnter = std::move(mayPressEnter);
    sequence->done = std::move(done);
    sequence->start();
}

PasteController::Result PasteController::paste(const std::string& text, PasteMode mode,
                                               const std::function<bool()>& mayPressEnter) {
    // The completion shares ownership of this slot, so an answer that comes after this function
    // has thrown still writes to live memory.
    auto outcome = std::make_shared<std::optional<Outcome>>();
    paste(text, mode, mayPressEnter, [outcome](const Outcome& o) { *outcome = o; });
    // An empty slot means a client kept its continuation for later. The throw does not cancel the
    // sequence, which goes on when that client answers.
    if (!*outcome) {
        throw std::logic_error(
            "PasteController::paste: a client answered later; use the paste with a completion");
    }
    if ((*outcome)->error) {
        std::rethrow_exception((*outcome)->error);
    }
    return (*outcome)->result;
}

} // namespace sorvane
