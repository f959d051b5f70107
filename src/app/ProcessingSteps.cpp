#include "app/ProcessingSteps.h"

#include "app/DebugLog.h"
#include "core/audio/EmptyUtteranceGuard.h"
#include "core/pipeline/FillerRemovalCleanupProvider.h"
#include "core/rules/RecordingStopPresentation.h"
#include "core/util/Text.h"

namespace sorvane::ProcessingSteps {

void logActivity(const AudioActivitySummary& activity) {
    DebugLog::write(text::format("audioActivity duration=%.2f rms=%.1f peak=%.1f", activity.durationSeconds,
                                 activity.rmsDBFS, activity.peakDBFS));
}

bool dropBeforeTranscription(const AudioActivitySummary& activity, std::string_view stopSource) {
    const bool drop = EmptyUtteranceGuard().shouldSkipTranscription(activity) ||
                      RecordingStopPresentation::shouldSkipTranscription(activity, stopSource);
    if (drop) {
        DebugLog::write("process canceled empty audio before transcription source=" +
                        std::string(stopSource));
    }
    return drop;
}

VoiceProfile profile(PasteMode pasteMode) {
    VoiceProfile p = VoiceProfile::defaultJapanese();
    p.pasteMode = pasteMode;
    return p;
}

std::unique_ptr<VoiceInputPipeline> makePipeline(std::unique_ptr<TranscriptionProvider> transcription) {
    auto cleanup = std::make_unique<FillerRemovalCleanupProvider>();
    DebugLog::write("cleanup provider=" + cleanup->id());
    auto pipeline = std::make_unique<VoiceInputPipeline>(std::move(transcription), std::move(cleanup));
    DebugLog::write("process transcription begin");
    return pipeline;
}

void logTranscriptionOK(const VoiceInputResult& result) {
    DebugLog::write(
        "process transcription ok rawChars=" + std::to_string(text::graphemeCount(result.rawTranscript)) +
        " finalChars=" + std::to_string(text::graphemeCount(result.finalText)));
}

bool dropAsHallucination(const VoiceInputResult& result, const AudioActivitySummary& activity) {
    const EmptyUtteranceGuard guard;
    const bool drop = guard.shouldSuppressTranscript(result.rawTranscript, activity) ||
                      guard.shouldSuppressTranscript(result.finalText, activity);
    if (drop) {
        DebugLog::write("process canceled common silence hallucination finalChars=" +
                        std::to_string(text::graphemeCount(result.finalText)));
    }
    return drop;
}

void logFailure(const std::exception& error) {
    DebugLog::write(std::string("process failed error=") + error.what());
}

void logMissingKey() {
    DebugLog::write("process failed missing Groq API key");
}

} // namespace sorvane::ProcessingSteps
