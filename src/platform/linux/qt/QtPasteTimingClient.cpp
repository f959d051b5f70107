/*
 * Blocks the caller for the delay computed from the character count, by running a nested event
 * loop that a timer ends.
 */
#include "platform/linux/qt/QtPasteTimingClient.h"

#include "platform/linux/qt/QtMainLoop.h"

#include <QEventLoop>
#include <QTimer>
#include <cmath>
#include <utility>

namespace sorvane {

QtPasteTimingClient::QtPasteTimingClient(AdaptivePasteEnterDelay delay, std::shared_ptr<QtMainLoop> mainLoop)
    : delay_(delay), mainLoop_(std::move(mainLoop)) {}

void QtPasteTimingClient::waitBeforeEnter(std::int64_t characterCount) {
    const double seconds = delay_.delaySeconds(characterCount);
    const QtMainLoop::Deferral deferral(*mainLoop_);
    QEventLoop wait;
    // Rounding up keeps a fractional delay from being cut short: 0.0501 s becomes 51 ms, not 50.
    QTimer::singleShot(static_cast<int>(std::ceil(seconds * 1000.0)), Qt::PreciseTimer, &wait,
                       &QEventLoop::quit);
    wait.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace sorvane
