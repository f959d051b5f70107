#pragma once

#include "app/platform/ApplicationFocus.h"
#include "platform/linux/dialogs/UserPrompt.h"

#include <memory>
#include <optional>

class QDialog;

namespace sorvane {

/// The questions as modal Qt dialogs titled "Sorvane": the message in bold, the explanation as
/// plain text (never read as markup), the masked field when asked for, and the buttons in the
/// given order, the first being the default. Escape and the close box answer `closed`.
///
/// A dialog takes the keyboard focus when it shows. `focus` (may be null: no focus handling)
/// remembers the window that was active when a conversation began, unless it is one of this
/// program's own, and activates it again when the conversation ends. Main thread.
class QtUserPrompt final : public UserPrompt {
public:
    explicit QtUserPrompt(std::shared_ptr<ApplicationFocus> focus);

    PromptAnswer ask(const PromptRequest& request) override;
    /// A small window with the message and a busy bar; it cannot be closed before the work ends.
    void runWhileShowing(const std::string& messageText, const std::function<void()>& work) override;

    /// The dialog being shown, or null; for tests that answer it from outside.
    static QDialog* currentDialog();

protected:
    void beginConversation() override;
    void endConversation() override;

private:
    std::shared_ptr<ApplicationFocus> focus_;
    int conversationDepth_ = 0;
    std::optional<RunningApplication> userWindow_;
};

} // namespace sorvane
