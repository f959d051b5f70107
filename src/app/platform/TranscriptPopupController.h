#pragma once

#include <string>

namespace sorvane {

/// The small panel that shows a pasted transcript when focus had moved to another application
/// during the recording. It never takes focus. Main thread.
class TranscriptPopupController {
public:
    virtual ~TranscriptPopupController() = default;

    /// Replaces any popup still shown; the new one goes away by itself after `autoHideAfter`
    /// seconds unless hovered.
    virtual void show(const std::string& text, double autoHideAfter) = 0;
    /// Fades the popup out and removes it; harmless when nothing is shown.
    virtual void dismiss() = 0;
};

} // namespace sorvane
