#pragma once

#include "core/pipeline/Providers.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvane {

/// Removes Japanese hesitation words (えーと, あの, うーん, ...) from a transcript and tidies the
/// spacing around sentence punctuation. No network, never fails, ignores the prompt.
class FillerRemovalCleanupProvider final : public CleanupProvider {
public:
    const std::string& id() const override { return id_; }
    std::string clean(const std::string& transcript, const std::string& prompt) const override;

    /// The whole algorithm: trim, strip leading fillers, drop fillers right after sentence
    /// punctuation, normalise spaces around punctuation, trim.
    static std::string clean(std::string_view text);

    /// How many times this process compiled the regular expressions; 1 once any text was cleaned,
    /// however many calls and threads followed. For tests and benchmarks.
    static std::size_t patternCompilationCount();

private:
    const std::string id_ = "rule-based-filler-removal";
};

} // namespace sorvane
