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

inline constexpr const char* vocabularyFileName = "vocabulary.txt";
inline constexpr const char* replacementsFileName = "replacements.tsv";

/// The user's words and text rules: `vocabulary.txt` and `replacements.tsv` of `configFolder`
/// (absent files: none) and the writing style of the settings. Logs each skipped line of the
/// replacements ("textRules replacements skipped line=N reason=..."), each style value not
/// understood ("textRules setting ignored ..."), "textRules segment filter off" when the setting
/// "segment-filter=off" turns the segment rules off, a file that cannot be read, and, when any rule
/// applies, one summary line ("textRules vocabulary=N replacements=N punctuation=... ...").
/// Nothing when none is set.
UserTextRules loadUserTextRules(const Settings& settings, const std::filesystem::path& configFolder);
/// The same from `Paths::configFolder()`.
UserTextRules loadUserTextRules(const Settings& settings);

/// The pipeline of every recording: the given transcription provider, with the vocabulary's
/// prompt when there is one and its dropped segments logged ("process dropped segment index=N
/// reason=R text=..."), and the rule-based cleanup, followed by the user's replacements and
/// style when there are any. Logs "vocabulary prompt terms=N chars=N" (and "vocabulary prompt cut
/// ..." when not every term fits), "cleanup provider=rule-based-filler-removal" and
/// "process transcription begin".
std::unique_ptr<VoiceInputPipeline> makePipeline(std::unique_ptr<TranscriptionProvider> transcription,
                                                 UserTextRules rules = {});

/// "process transcription ok rawChars=N finalChars=M".
void logTranscriptionOK(const VoiceInputResult& result);

/// True when the raw or the final text is a silence hallucination of a quiet recording. Logs
/// "process canceled common silence hallucination finalChars=N". With a vocabulary, a quiet
/// recording whose text is only the prompt or only vocabulary terms is dropped too ("process
/// canceled vocabulary prompt bleed finalChars=N").
bool dropAsHallucination(const VoiceInputResult& result, const AudioActivitySummary& activity,
                         const Vocabulary& vocabulary = {});

/// "process failed error=" + the error's description.
void logFailure(const std::exception& error);
/// "process failed missing Groq API key".
void logMissingKey();

} // namespace sorvane::ProcessingSteps
