#pragma once

#include "core/delivery/PasteController.h"

#include <memory>

namespace sorvane {

class QtMainLoop;

/// The wait between the paste shortcut and Return. The calling code waits for the whole delay,
/// but the event loop keeps turning meanwhile (user input and the orchestration's tasks held
/// back), so that the application receiving the paste gets the clipboard's text from this process
/// at once and not after the wait: an application that fetches the clipboard asynchronously would
/// otherwise see Return before the text.
class QtPasteTimingClient final : public PasteTimingClient {
public:
    QtPasteTimingClient(AdaptivePasteEnterDelay delay, std::shared_ptr<QtMainLoop> mainLoop);
    void waitBeforeEnter(std::int64_t characterCount) override;

private:
    AdaptivePasteEnterDelay delay_;
    std::shared_ptr<QtMainLoop> mainLoop_;
};

} // namespace sorvane
