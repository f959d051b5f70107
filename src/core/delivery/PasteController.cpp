#include "core/delivery/PasteController.h"

#include "core/util/Text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sorvane {

double AdaptivePasteEnterDelay::delaySeconds(std::int64_t characterCount) const {
    // Counted in floating point so that a huge count cannot overflow the subtraction.
    const double beyondThreshold =
        std::max(0.0, static_cast<double>(characterCount) - static_cast<double>(longTextThreshold));
    return std::min(baseDelaySeconds + additionalDelayPerCharacter * beyondThreshold, maximumDelaySeconds);
}

void DefaultPasteTimingClient::waitBeforeEnter(std::int64_t characterCount) {
    const double seconds = delay.delaySeconds(characterCount);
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
    : clipboard_(std::move(clipboard)), keyboard_(std::move(keyboard)), timing_(std::move(timing)) {
    if (!clipboard_ || !keyboard_ || !timing_) {
        throw std::invalid_argument("PasteController needs a clipboard, a keyboard and a timing client");
    }
}

PasteController::Result PasteController::paste(const std::string& text, PasteMode mode,
                                               const std::function<bool()>& mayPressEnter) {
    if (text::trimWhitespaceAndNewlines(text).empty()) {
        throw PasteControllerError(PasteControllerError::Kind::emptyText);
    }
    // The text goes out as received: leading and trailing spaces and line breaks are kept.
    clipboard_->writeString(text);
    if (!keyboard_->canPaste()) {
        return Result::noPasteKey;
    }
    const Result result = sendKeys(text, mode, mayPressEnter);
    clipboard_->pasteEnded();
    return result;
}

PasteController::Result PasteController::sendKeys(const std::string& text, PasteMode mode,
                                                  const std::function<bool()>& mayPressEnter) {
    clipboard_->beforePasteChord();
    keyboard_->sendPaste();
    PasteReceipt receipt = clipboard_->waitUntilTaken(takeLimitSeconds);
    // Nothing asked for the text, so nothing was inserted: one more chord cannot paste twice. A
    // window that was not ready for the first chord gets the same one again; otherwise the
    // keyboard's next candidate is tried.
    if (receipt == PasteReceipt::readyTooLate ||
        (receipt == PasteReceipt::notTaken && keyboard_->switchToNextPasteChord())) {
        clipboard_->beforePasteChord();
        keyboard_->sendPaste();
        receipt = clipboard_->waitUntilTaken(takeLimitSeconds);
    }
    if (receipt == PasteReceipt::notTaken || receipt == PasteReceipt::readyTooLate ||
        receipt == PasteReceipt::unconfirmed) {
        return Result::notTaken;
    }
    if (mode == PasteMode::pasteOnly) {
        return Result::sent;
    }
    timing_->waitBeforeEnter(static_cast<std::int64_t>(text::graphemeCount(text)));
    if (mayPressEnter && !mayPressEnter()) {
        return Result::enterWithheld;
    }
    keyboard_->sendEnter();
    return Result::sent;
}

} // namespace sorvane
