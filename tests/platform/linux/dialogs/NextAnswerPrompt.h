#pragma once

#include "platform/linux/dialogs/UserPrompt.h"

#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::testing {

/// A UserPrompt that shows nothing: it records every question and hands back the answers
/// prepared with `setNextAnswer`, in order; without one it answers `closed`. `events` lists
/// "begin", "ask MESSAGE" and "end", the conversation's outermost begin and end only.
class NextAnswerPrompt final : public UserPrompt {
public:
    void setNextAnswer(int button, std::string fieldText = {}) {
        answers_.push_back(PromptAnswer{button, std::move(fieldText)});
    }

    PromptAnswer ask(const PromptRequest& request) override {
        const Conversation conversation(*this);
        asked.push_back(request);
        events.push_back("ask " + request.messageText);
        if (onAsk) {
            onAsk(request);
        }
        if (answers_.empty()) {
            return {};
        }
        PromptAnswer answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    /// Runs the work on a thread of its own and waits for it; records "busy MESSAGE".
    void runWhileShowing(const std::string& messageText, const std::function<void()>& work) override {
        const Conversation conversation(*this);
        events.push_back("busy " + messageText);
        std::exception_ptr failure;
        std::thread worker([&] {
            workThread = std::this_thread::get_id();
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    /// Answers prepared but not used.
    std::size_t unusedAnswers() const { return answers_.size(); }

    std::vector<PromptRequest> asked;
    std::vector<std::string> events;
    /// Runs while a question is "open", before it is answered.
    std::function<void(const PromptRequest&)> onAsk;
    /// The thread the last `runWhileShowing` work ran on.
    std::thread::id workThread;

protected:
    void beginConversation() override {
        if (depth_++ == 0) {
            events.emplace_back("begin");
        }
    }
    void endConversation() override {
        if (--depth_ == 0) {
            events.emplace_back("end");
        }
    }

private:
    std::deque<PromptAnswer> answers_;
    int depth_ = 0;
};

} // namespace sorvane::testing
