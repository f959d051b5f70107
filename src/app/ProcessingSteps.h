#pragma once

#include "app/platform/Settings.h"
#include "core/audio/AudioActivitySummary.h"
#include "core/pipeline/Providers.h"
#include "core/pipeline/VoiceInputPipeline.h"
#include "core/pipeline/VoiceProfile.h"
#include "core/text/UserTextRules.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

/// The steps of processing a finished recording that the application and `sorvane transcribe`
/// share, each with the debug-log line it writes. The callers decide what happens around them
/// (overlay, threads, exit codes).
namespace sorvane::ProcessingSteps {

/// "audioActivity duration=%.2f rms=%.1f peak=%.1f".
void logActivity(const AudioActivitySummary& activity);

/// True when the recording is dropped before any request: the empty-utterance guard or the
/// stop-source rule says so. Logs "process canceled empty audio before transcription source=...".
bool dropBeforeTranscription(const AudioActivitySummary& activity, std::string_view stopSource);

/// The default Japanese profile with its paste mode replaced.
VoiceProfile profile(PasteMode pasteMode);

/// `Paths::configFolder()/replacements.tsv`.
std::filesystem::path replacementsFileURL();

/// The user's text rules: the replacements file (absent: none) and the writing style of the
/// settings. Logs each skipped line of the file ("textRules replacements skipped line=N
/// reason=..."), each style value not understood ("textRules setting ignored ..."), a file that
/// cannot be read, and, when any rule applies, one summary line ("textRules replacements=N
/// punctuation=... asciiWidth=... latinSpacing=... numbers=..."). Nothing when none is set.
UserTextRules loadUserTextRules(const Settings& settings,
                                const std::filesystem::path& replacementsFile = replacementsFileURL());

/// The pipeline of every recording: the given transcription provider and the rule-based cleanup,
/// followed by the user's text rules when there are any.
/// Logs "cleanup provider=rule-based-filler-removal" and "process transcription begin".
std::unique_ptr<VoiceInputPipeline> makePipeline(std::unique_ptr<TranscriptionProvider> transcription,
                                                 UserTextRules rules = {});

/// "process transcription ok rawChars=N finalChars=M".
void logTranscriptionOK(const VoiceInputResult& result);

/// True when the raw or the final text is a silence hallucination of a quiet recording. Logs
/// "process canceled common silence hallucination finalChars=N".
bool dropAsHallucination(const VoiceInputResult& result, const AudioActivitySummary& activity);

/// "process failed error=" + the error's description.
void logFailure(const std::exception& error);
/// "process failed missing Groq API key".
void logMissingKey();

} // namespace sorvane::ProcessingSteps
