/*
 * Runs the life of the transcript panel: show replaces the current panel with a new one, a timer
 * or the user dismisses it, and a dismissed panel fades out and deletes itself. At most one panel
 * is current, in panel_, while older ones may still be fading in fading_. Handlers act only for
 * the current panel, so a fading one can neither paste nor restart the timer.
 */
#include "platform/linux/popup/QtTranscriptPopupController.h"

#include "app/DebugLog.h"
#include "core/util/Text.h"
#include "platform/linux/popup/PopupLayout.h"
#include "platform/linux/popup/TranscriptPopupPanel.h"
#include "platform/linux/popup/X11PanelHints.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <exception>
#include <utility>

namespace sorvane {

QtTranscriptPopupController::QtTranscriptPopupController(std::shared_ptr<MainLoop> mainLoop,
                                                         RunGated runGated, Paste paste,
                                                         ActiveWindowFrame activeWindowFrame)
    : mainLoop_(std::move(mainLoop)), runGated_(std::move(runGated)), paste_(std::move(paste)),
      activeWindowFrame_(std::move(activeWindowFrame)) {}

QtTranscriptPopupController::~QtTranscriptPopupController() {
    cancelDismiss();
    // Panels still fading are deleted too instead of being left to finish. A panel that has
    // already deleted itself reads as null in its QPointer, and deleting null does nothing.
    delete panel_;
    for (const QPointer<TranscriptPopupPanel>& panel : fading_) {
        delete panel.data();
    }
}

void QtTranscriptPopupController::show(const std::string& text, double autoHideAfter) {
    dismiss();
    // Keeps the full transcript for pasting; the panel gets only the shortened display text.
    storedText_ = text;
    DebugLog::write(text::format("transcript popup show chars=%lld seconds=%.1f",
                                 static_cast<long long>(text::graphemeCount(text)), autoHideAfter));

    TranscriptPopupPanel::Handlers handlers;
    // The panel reports with itself as the subject: reports of a panel that is no longer the
    // current one are ignored.
    auto* panel = new TranscriptPopupPanel(QString::fromStdString(popup::displayText(text)),
                                           popup::translucentWindowsAvailable(), {});
    // The handlers capture the panel's own address, so they can be set only after it has been
    // constructed.
    handlers.hoverEntered = [this, panel] { hoverEntered(panel); };
    handlers.hoverLeft = [this, panel] { hoverLeft(panel); };
    handlers.pasteClicked = [this, panel] { pasteClicked(panel); };
    handlers.closeClicked = [this, panel] {
        if (panel == panel_) {
            dismiss();
        }
    };
    panel->setHandlers(std::move(handlers));

    place(*panel);
    // Opacity, place and workspace hint are all set before the window is shown, so it does not
    // first appear opaque or elsewhere.
    panel->setWindowOpacity(popup::restingOpacity);
    popup::showOnAllWorkspaces(*panel);
    panel->show();
    panel->raise();
    panel_ = panel;
    scheduleDismiss(autoHideAfter);
}

void QtTranscriptPopupController::dismiss() {
    cancelDismiss();
    if (!panel_) {
        return;
    }
    // panel_ is emptied before the fade starts; from here on the old panel's reports no longer
    // match, and a second dismiss returns early.
    TranscriptPopupPanel* panel = std::exchange(panel_, nullptr);
    panel->detach();
    DebugLog::write("transcript popup dismiss");
    // Drops the entries of panels that have finished fading, so the list does not grow with every
    // transcript.
    std::erase_if(fading_, [](const QPointer<TranscriptPopupPanel>& p) { return p.isNull(); });
    fading_.emplace_back(panel);
    panel->fadeTo(0.0, popup::fadeOutSeconds, [panel] {
        panel->hide();
        // Deferred, because this runs from the panel's own fade and must not delete the panel
        // underneath it.
        panel->deleteLater();
    });
}

std::vector<TranscriptPopupPanel*> QtTranscriptPopupController::panelsOnScreen() const {
    // Fading panels come first, in the order of their dismissal, and the current one last.
    std::vector<TranscriptPopupPanel*> panels;
    for (const QPointer<TranscriptPopupPanel>& fading : fading_) {
        if (TranscriptPopupPanel* panel = fading.data(); panel != nullptr && panel->isVisible()) {
            panels.push_back(panel);
        }
    }
    if (panel_ && panel_->isVisible()) {
        panels.push_back(panel_);
    }
    return panels;
}

void QtTranscriptPopupController::scheduleDismiss(double seconds) {
    cancelDismiss();
    dismissTimer_ = mainLoop_->postDelayed(seconds, [this] {
        // The timer has fired, so its handle is dropped before dismiss cancels whatever is left.
        dismissTimer_ = {};
        dismiss();
    });
}

void QtTranscriptPopupController::cancelDismiss() {
    dismissTimer_.cancel();
    dismissTimer_ = {};
}

void QtTranscriptPopupController::hoverEntered(TranscriptPopupPanel* panel) {
    if (panel != panel_) {
        return;
    }
    // No dismissal is pending while the pointer is on the panel; leaving it starts a new wait.
    cancelDismiss();
    panel->fadeTo(popup::hoveredOpacity, popup::hoverInSeconds);
}

void QtTranscriptPopupController::hoverLeft(TranscriptPopupPanel* panel) {
    if (panel != panel_) {
        return;
    }
    panel->fadeTo(popup::restingOpacity, popup::hoverOutSeconds);
    // The wait after leaving is a fixed 8 seconds, whatever time show was given.
    scheduleDismiss(popup::dismissAfterLeaveSeconds);
}

void QtTranscriptPopupController::pasteClicked(TranscriptPopupPanel* panel) {
    if (panel != panel_) {
        return;
    }
    // Copies of the paste function and the text are captured, so the task needs neither the
    // controller nor storedText_, which a later show overwrites.
    runGated_([paste = paste_, text = storedText_] {
        try {
            paste(text);
            DebugLog::write("transcriptPopup paste sent");
        } catch (const std::exception& error) {
            // A failed paste is logged here and does not throw into runGated_.
            DebugLog::write(std::string("transcriptPopup paste failed error=") + error.what());
        }
    });
    dismiss();
}

void QtTranscriptPopupController::place(TranscriptPopupPanel& panel) const {
    std::vector<popup::ScreenArea> screens;
    std::size_t primary = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen == QGuiApplication::primaryScreen()) {
            primary = screens.size();
        }
        screens.push_back({screen->geometry(), screen->availableGeometry()});
    }
    if (screens.empty()) {
        // Without any screen a fixed area is used, because chooseAvailableArea needs at least one
        // entry.
        screens.push_back({QRect(0, 0, 1440, 900), QRect(0, 0, 1440, 900)});
    }
    // Asked anew at each placement, so the panel follows the user to another screen; without the
    // function the primary screen is used.
    const std::optional<QRect> frame = activeWindowFrame_ ? activeWindowFrame_() : std::nullopt;
    panel.move(popup::panelPosition(popup::chooseAvailableArea(screens, primary, frame), panel.size()));
}

} // namespace sorvane
