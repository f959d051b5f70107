#pragma once

#include "core/pipeline/Providers.h"
#include "core/pipeline/VoiceProfile.h"

#include <filesystem>
#include <memory>

namespace sorvane {

/// Transcribes, makes the transcript deliverable (DeliverableText::make) and trims it, cleans it up,
/// makes the cleaned text deliverable and trims it; fails on empty texts. Blocks the calling thread.
class VoiceInputPipeline {
public:
    VoiceInputPipeline(std::unique_ptr<TranscriptionProvider> transcriptionProvider,
                       std::unique_ptr<CleanupProvider> cleanupProvider);

    VoiceInputResult run(const std::filesystem::path& audioFileURL, const VoiceProfile& profile) const;

    // The reference is to an object the pipeline owns, so it must not be used after that object is
    // destroyed.
    const TranscriptionProvider& transcriptionProvider() const { return *transcriptionProvider_; }
    const CleanupProvider& cleanupProvider() const { return *cleanupProvider_; }

private:
    // Not null once the constructor has returned, which lets the accessors dereference unchecked.
    std::unique_ptr<TranscriptionProvider> transcriptionProvider_;
    std::unique_ptr<CleanupProvider> cleanupProvider_;
};

} // namespace sorvane
