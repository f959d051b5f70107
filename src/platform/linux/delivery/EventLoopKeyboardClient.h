#pragma once

#include "core/delivery/PasteController.h"
#include "platform/linux/qt/QtMainLoop.h"

#include <memory>
#include <optional>
#include <utility>

namespace sorvane {

/// The keys of a Wayland mechanism whose sends may turn the event loop (the RemoteDesktop portal
/// waits for its replies and pauses that way, so the clipboard's requests are answered meanwhile):
/// the orchestration's own tasks wait until the keys are out.
class EventLoopKeyboardClient final : public KeyboardClient {
public:
    EventLoopKeyboardClient(std::unique_ptr<KeyboardClient> keys, std::shared_ptr<QtMainLoop> mainLoop)
        : keys_(std::move(keys)), mainLoop_(std::move(mainLoop)) {}
    void sendPaste() override {
        const QtMainLoop::Deferral deferral(*mainLoop_);
        keys_->sendPaste();
    }
    void sendEnter() override {
        const QtMainLoop::Deferral deferral(*mainLoop_);
        keys_->sendEnter();
    }
    bool switchToNextPasteChord() override { return keys_->switchToNextPasteChord(); }
    bool canPaste() override { return keys_->canPaste(); }
    std::optional<bool> targetIsTerminal() override { return keys_->targetIsTerminal(); }

private:
    std::unique_ptr<KeyboardClient> keys_;
    std::shared_ptr<QtMainLoop> mainLoop_;
};

} // namespace sorvane
