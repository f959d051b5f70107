/*
 * Turns a recording into final text in two provider calls, transcription and then cleanup, passing
 * each result through the same sanitising and trimming step. The cleanup provider therefore sees
 * only the sanitised transcript, and the result holds both texts.
 */
#include "core/pipeline/VoiceInputPipeline.h"

#include "core/text/DeliverableText.h"
#include "core/util/Text.h"

#include <stdexcept>
#include <utility>

namespace sorvane {

namespace {

/// A provider's text as the next step and every window may see it: safe, and trimmed.
std::string deliverableTrimmed(const std::string& text) {
    // Trimming comes second because removing characters can expose blanks at the ends: a space
    // followed by a zero-width space becomes a lone space, then nothing.
    return text::trimWhitespaceAndNewlines(DeliverableText::make(text));
}

} // namespace

VoiceInputPipeline::VoiceInputPipeline(std::unique_ptr<TranscriptionProvider> transcriptionProvider,
                                       std::unique_ptr<CleanupProvider> cleanupProvider)
    : transcriptionProvider_(std::move(transcriptionProvider)), cleanupProvider_(std::move(cleanupProvider)) {
    // run and the accessors dereference both pointers unchecked, so neither may be null.
    if (!transcriptionProvider_ || !cleanupProvider_) {
        throw std::invalid_argument("VoiceInputPipeline needs a transcription and a cleanup provider");
    }
}

VoiceInputResult VoiceInputPipeline::run(const std::filesystem::path& audioFileURL,
                                         const VoiceProfile& profile) const {
    // Provider failures pass through unchanged: no catch here.
    std::string transcript =
        deliverableTrimmed(transcriptionProvider_->transcribe(audioFileURL, profile.sttLanguageHint));
    // Also reached when the transcript held only blanks or removed characters; cleanup is then not
    // called.
    if (transcript.empty()) {
        throw VoiceInputError::emptyTranscript();
    }
    std::string finalText = deliverableTrimmed(cleanupProvider_->clean(transcript, profile.cleanupPrompt));
    if (finalText.empty()) {
        throw VoiceInputError::emptyCleanedText();
    }
    return VoiceInputResult{std::move(transcript), std::move(finalText)};
}

} // namespace sorvane
