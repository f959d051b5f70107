#pragma once

#include "core/delivery/PasteController.h"

#include <memory>

namespace sorvane {

class QtMainLoop;

/// The wait between the paste shortcut and Return, as a timer on the event loop: the application
/// receiving the paste gets the clipboard's text from this process meanwhile (one that fetches
/// the clipboard asynchronously would otherwise see Return before the text), and the
/// orchestration's own tasks run on. Main thread.
class QtPasteTimingClient final : public PasteTimingClient {
public:
    QtPasteTimingClient(AdaptivePasteEnterDelay delay, std::shared_ptr<QtMainLoop> mainLoop);
    /// Not offered: the session's paste waits as a continuation (afterEnterDelay); throws
    /// std::logic_error.
    void waitBeforeEnter(std::int64_t characterCount) override;
    void afterEnterDelay(std::int64_t characterCount, std::function<void()> then) override;

private:
    AdaptivePasteEnterDelay delay_;
    std::shared_ptr<QtMainLoop> mainLoop_;
};

} // namespace sorvane
