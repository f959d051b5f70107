/*
 * Takes the selection for the text, then turns the event loop until a request has been answered or
 * bridgeWait_ has run out, so the caller's paste key follows the question where possible. Reading
 * prefers the text held here and turns to Qt only when there is none.
 */
#include "platform/linux/delivery/XWaylandClipboardClient.h"

#include "app/DebugLog.h"
#include "core/util/Text.h"
#include "platform/linux/qt/QtClipboardClient.h"
#include "platform/linux/qt/QtMainLoop.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11SelectionOwner.h"

#include <QEventLoop>
#include <QTimer>

namespace sorvane {

XWaylandClipboardClient::XWaylandClipboardClient(std::shared_ptr<X11Connection> connection,
                                                 std::shared_ptr<X11SelectionOwner> owner,
                                                 std::shared_ptr<QtMainLoop> mainLoop, bool primary,
                                                 std::chrono::milliseconds bridgeWait)
    : connection_(std::move(connection)), owner_(std::move(owner)), mainLoop_(std::move(mainLoop)),
      primary_(primary), bridgeWait_(bridgeWait) {}

std::optional<std::string> XWaylandClipboardClient::readString() {
    if (std::optional<std::string> own = owner_->text()) {
        return own; // asking Qt would ask this very process, on a connection it does not serve
    }
    return QtClipboardClient().readString();
}

void XWaylandClipboardClient::writeString(const std::string& text) {
    // Counted from before the selection is taken: a question answered while taking it counts.
    bool asked = false;
    QEventLoop wait;
    owner_->setHandOverHandler([&] {
        // The flag is needed beside quit(): a quit before exec() has no effect, so a question
        // answered that early must be remembered to skip the wait.
        asked = true;
        wait.quit();
    });
    const auto begin = std::chrono::steady_clock::now();
    try {
        owner_->own(text);
        if (primary_) {
            owner_->ownPrimary();
        }
    } catch (...) {
        // The handler refers to locals of this call, so it must be gone before the exception
        // leaves the function.
        owner_->setHandOverHandler({});
        throw;
    }
    // Answers requests that were already read from the socket while the selection was being taken;
    // this alone may set the flag.
    connection_->dispatchPending();
    if (!asked) {
        const QtMainLoop::Deferral deferral(*mainLoop_);
        // Tied to the loop object: when a question comes after 30 ms of 500, the unused timer goes
        // away with the loop.
        QTimer::singleShot(bridgeWait_, Qt::PreciseTimer, &wait, &QEventLoop::quit);
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
    owner_->setHandOverHandler({});
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    if (asked) {
        DebugLog::write(text::format("clipboard ready: the compositor asked after %.3fs", elapsed.count()));
    } else {
        DebugLog::write(text::format("clipboard: the compositor did not ask for the new text within %.3fs; "
                                     "the paste may insert the previous clipboard",
                                     elapsed.count()));
    }
}

} // namespace sorvane
