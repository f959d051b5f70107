#pragma once

#include "app/platform/Settings.h"
#include "core/audio/AudioActivitySummary.h"
#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"
#include "core/pipeline/VoiceInputPipeline.h"
#include "core/pipeline/VoiceProfile.h"
#include "core/text/UserTextRules.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
/// `chosen` for one recording: its paste mode is the stop's, except that a profile that never
/// presses Return stays `pasteOnly`.
VoiceProfile profile(const VoiceProfile& chosen, PasteMode stopPasteMode);

/// The profile the user chose (Profiles::load) for a recording whose stop chose `stopPasteMode`.
/// Logs why profiles.json or "profile-id" could not be used ("profile problem=...; the default
/// profile is used"), and, for any profile but the built-in one, "profile id=... name=...
/// cleanup=... language=... pasteMode=...".
VoiceProfile chosenProfile(const Settings& settings, const std::filesystem::path& configFolder,
                           PasteMode stopPasteMode);
/// The same from `Paths::configFolder()`.
VoiceProfile chosenProfile(const Settings& settings, PasteMode stopPasteMode);

/// What the chat-model cleanup needs from outside.
struct ChatCleanupServices {
    /// A new transport for one request, giving up after `timeLimit`.
    std::function<std::unique_ptr<HTTPClient>(std::chrono::milliseconds timeLimit)> makeHTTPClient;
    /// The Groq service's key; called on the worker that runs the cleanup. nullopt: none stored.
    std::function<std::optional<std::string>()> loadGroqAPIKey;
    /// The Groq API base URL (the origin its key belongs to).
    std::string groqBaseURL;
};

/// The chat model behind the profile cleanup id "groq-llama-instant", and how long a dictation
/// waits for its answer before the rule-based text is used.
inline constexpr const char* chatCleanupModel = "llama-3.1-8b-instant";
inline constexpr std::chrono::milliseconds chatCleanupTimeLimit{5000};

/// The cleanup a profile names: "rule-based-filler-removal", "none", or "groq-llama-instant" — the
/// chat model held by FaithfulCleanupProvider to the spoken words, the rule-based text taking its
/// place on any failure, time-out, missing key or unfaithful answer ("cleanup chat rejected
/// reason=... detail=...; the rule-based text is used"). Any other id gets the rule-based cleanup
/// ("profile cleanup id=... unknown; rule-based-filler-removal is used").
std::unique_ptr<CleanupProvider> makeCleanup(const VoiceProfile& profile,
                                             const ChatCleanupServices& services);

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
/// reason=R text=..."), and the given cleanup (the rule-based one when none is given), followed by
/// the user's replacements and style when there are any. Logs "vocabulary prompt terms=N chars=N" (and
/// "vocabulary prompt cut
/// ..." when not every term fits), "cleanup provider=" + the cleanup's id and
/// "process transcription begin".
std::unique_ptr<VoiceInputPipeline> makePipeline(std::unique_ptr<TranscriptionProvider> transcription,
                                                 UserTextRules rules = {},
                                                 std::unique_ptr<CleanupProvider> cleanup = nullptr);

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
