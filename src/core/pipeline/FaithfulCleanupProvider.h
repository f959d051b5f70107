#pragma once

#include "core/pipeline/Providers.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

/// A chat-model cleanup held to the words that were spoken. The chat's answer is used only when
/// it is the same text tidied; on any failure (its HTTP client's time limit included) or an answer
/// that does more, the rule-based cleanup's text is used instead and the reason is reported.
class FaithfulCleanupProvider final : public CleanupProvider {
public:
    enum class Rejection {
        failed,           ///< the chat threw (transport, time-out, status, decoding)
        tooDifferent,     ///< edit distance to the rule-based text above the bound
        answeredQuestion, ///< a question came back as a statement
        addedMarkup,      ///< tags, code fences, bold or headings that were not spoken
        addedExplanation, ///< words about the text ("修正しました", "以下", "Here is", ...)
        addedLines,       ///< line breaks (of any kind) in an answer to a one-line text
        addedControls,    ///< control characters or escape sequences the text did not hold
    };
    struct Report {
        Rejection rejection;
        std::string detail; ///< the error's text, or "distance above bound=N"; never the texts
    };
    using Observer = std::function<void(const Report&)>;

    /// An answer farther than max(minimumDistanceBound, distanceBoundRatio × the rule-based
    /// text's length) in code-point edits is rejected.
    static constexpr std::size_t minimumDistanceBound = 8;
    static constexpr double distanceBoundRatio = 0.4;

    FaithfulCleanupProvider(std::unique_ptr<CleanupProvider> chat, std::unique_ptr<CleanupProvider> ruleBased,
                            Observer observer = {});

    /// The chat's id: the cleanup the profile chose.
    const std::string& id() const override { return chat_->id(); }
    std::string clean(const std::string& transcript, const std::string& prompt) const override;

    /// Why `answer` is not a faithful cleanup of `ruleBasedText` (the rule-based cleanup of the
    /// same transcript); nullopt when it is.
    static std::optional<Report> judge(std::string_view ruleBasedText, std::string_view answer);

    /// Levenshtein distance in code points, counted up to `limit` + 1 at most.
    static std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit);

    static std::string_view rawValue(Rejection rejection);

private:
    std::unique_ptr<CleanupProvider> chat_;
    std::unique_ptr<CleanupProvider> ruleBased_;
    Observer observer_;
};

} // namespace sorvane
