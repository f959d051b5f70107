/*
 * Wraps a cleanup provider so that the user's text rules are applied to what it returns.
 */
#include "core/text/UserTextRules.h"

#include <stdexcept>
#include <utility>

namespace sorvane {

UserTextRulesCleanupProvider::UserTextRulesCleanupProvider(std::unique_ptr<CleanupProvider> cleanup,
                                                           UserTextRules rules)
    : cleanup_(std::move(cleanup)), rules_(std::move(rules)) {
    if (!cleanup_) {
        throw std::invalid_argument("UserTextRulesCleanupProvider needs a cleanup provider");
    }
}

std::string UserTextRulesCleanupProvider::clean(const std::string& transcript,
                                                const std::string& prompt) const {
    // The wrapped cleanup gets the transcript and prompt untouched, and the rules have the last
    // word on its output. If it throws, no rule runs and the exception reaches the caller.
    return rules_.apply(cleanup_->clean(transcript, prompt));
}

} // namespace sorvane
