#pragma once

#include "core/pipeline/Providers.h"
#include "core/text/Replacements.h"
#include "core/text/Vocabulary.h"
#include "core/text/WritingStyle.h"

#include <memory>
#include <string>
#include <string_view>

namespace sorvane {

/// The user's own words and rules: the vocabulary goes into the transcription request; the
/// replacements, then the writing style, change the pasted text.
struct UserTextRules {
    Vocabulary vocabulary;
    Replacements replacements;
    WritingStyle style;
    /// settings.ini "segment-filter": "off" turns the segment rules off (for a server that does
    /// not know the verbose answer); on otherwise.
    bool segmentFilter = true;
    static constexpr const char* segmentFilterKey = "segment-filter";

    /// True when apply() returns every text unchanged.
    bool leavesTextUnchanged() const { return replacements.empty() && style.leavesTextUnchanged(); }
    std::string apply(std::string_view text) const { return style.apply(replacements.apply(text)); }
};

/// Runs another cleanup, then the user's rules on its result. Keeps the other cleanup's id, so
/// the logs name the cleanup that did the work.
class UserTextRulesCleanupProvider final : public CleanupProvider {
public:
    UserTextRulesCleanupProvider(std::unique_ptr<CleanupProvider> cleanup, UserTextRules rules);

    const std::string& id() const override { return cleanup_->id(); }
    std::string clean(const std::string& transcript, const std::string& prompt) const override;

    const UserTextRules& rules() const { return rules_; }

private:
    std::unique_ptr<CleanupProvider> cleanup_;
    UserTextRules rules_;
};

} // namespace sorvane
