#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

/// One modal question to the user: a message, an explanation, buttons and, for the key setup, a
/// masked text field.
struct PromptRequest {
    /// The headline.
    std::string messageText;
    /// The explanation under it; may hold line feeds.
    std::string informativeText;
    /// The buttons, the first being the default one (Enter).
    std::vector<std::string> buttons;
    /// When set, a text field whose input is masked (password echo), showing this placeholder
    /// while empty.
    std::optional<std::string> secureFieldPlaceholder;
};

/// How the user answered.
struct PromptAnswer {
    /// `button` when the question was closed without a button (Escape, the window's close box).
    static constexpr int closed = -1;

    /// The index of the chosen button in `PromptRequest::buttons`, or `closed`.
    int button = closed;
    /// What the secure field held when the question was closed; empty without a field.
    std::string fieldText;
};

/// Asks the user and waits for the answer. The Qt implementation shows a modal dialog; tests use
/// a double that hands back prepared answers. Main thread.
///
/// A question takes the keyboard focus while it is open; when it closes, the focus goes back to
/// the window that had it before. Questions that follow one another (the onboarding, then the
/// setup, then its result) form a conversation: the window that had the focus before the first
/// one gets it back after the last one.
class UserPrompt {
public:
    virtual ~UserPrompt() = default;

    /// Shows `request` and returns once the user has answered. Outside a conversation it is a
    /// conversation of its own.
    virtual PromptAnswer ask(const PromptRequest& request) = 0;

    /// Runs `work` on a worker thread while a window without buttons says `messageText`, and
    /// returns once it has ended, passing on what it threw. The event loop goes on meanwhile (the
    /// overlay draws, keys and toggles are handled): for work that may block for seconds, such as
    /// a keyring waiting for its service.
    virtual void runWhileShowing(const std::string& messageText, const std::function<void()>& work) = 0;

    /// Holds a conversation open for its lifetime; nestable.
    class Conversation {
    public:
        explicit Conversation(UserPrompt& prompt) : prompt_(prompt) { prompt_.beginConversation(); }
        ~Conversation() { prompt_.endConversation(); }
        Conversation(const Conversation&) = delete;
        Conversation& operator=(const Conversation&) = delete;

    private:
        UserPrompt& prompt_;
    };

protected:
    /// Called when a conversation starts and ends (outermost and nested alike).
    virtual void beginConversation() {}
    virtual void endConversation() {}
};

} // namespace sorvane
