/*
 * Turns a character count into a delay and hands the caller's continuation to the main loop, so
 * the calling thread never sleeps here.
 */
#include "platform/linux/qt/QtPasteTimingClient.h"

#include "platform/linux/qt/QtMainLoop.h"

#include <stdexcept>
#include <utility>

namespace sorvane {

QtPasteTimingClient::QtPasteTimingClient(AdaptivePasteEnterDelay delay, std::shared_ptr<QtMainLoop> mainLoop)
    : delay_(delay), mainLoop_(std::move(mainLoop)) {}

void QtPasteTimingClient::waitBeforeEnter(std::int64_t) {
    throw std::logic_error("QtPasteTimingClient waits as a continuation: use afterEnterDelay");
}

void QtPasteTimingClient::afterEnterDelay(std::int64_t characterCount, std::function<void()> then) {
    // The returned task handle is dropped, so this class cannot cancel `then` afterwards.
    mainLoop_->postDelayed(delay_.delaySeconds(characterCount), std::move(then));
}

} // namespace sorvane
