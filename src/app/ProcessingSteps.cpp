/*
 * Holds the steps around turning one recording into text: dropping silence, choosing the profile,
 * loading the user's text rules, building the pipeline and judging its result. The steps share no
 * state here; data passes through arguments and return values, and decisions are written to the
 * debug log. The rules from loadUserTextRules go into makePipeline, which hands the vocabulary to
 * the recogniser as a prompt and the rest to the cleanup. dropAsHallucination later needs that
 * same vocabulary, so a caller that moves its rules into makePipeline must keep a copy of it.
 */
#include "app/ProcessingSteps.h"

#include "app/DebugLog.h"
#include "app/Paths.h"
#include "app/Profiles.h"
#include "core/audio/EmptyUtteranceGuard.h"
#include "core/pipeline/FaithfulCleanupProvider.h"
#include "core/pipeline/FillerRemovalCleanupProvider.h"
#include "core/pipeline/GroqCleanupProvider.h"
#include "core/rules/RecordingStopPresentation.h"
#include "core/util/RegularFile.h"
#include "core/util/Text.h"

#include <cerrno>
#include <cstring>

namespace sorvane::ProcessingSteps {

void logActivity(const AudioActivitySummary& activity) {
    DebugLog::write(text::format("audioActivity duration=%.2f rms=%.1f peak=%.1f", activity.durationSeconds,
                                 activity.rmsDBFS, activity.peakDBFS));
}

// Either check is enough to drop the recording; the second also weighs how the recording was
// stopped. True means the caller should not transcribe.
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
    return profile(VoiceProfile::defaultJapanese(), pasteMode);
}

// pasteOnly in the chosen profile is final. With any other mode there, the way the recording was
// stopped decides: a stop with pasteOnly gives pasteOnly, and so on.
VoiceProfile profile(const VoiceProfile& chosen, PasteMode stopPasteMode) {
    VoiceProfile p = chosen;
    if (chosen.pasteMode != PasteMode::pasteOnly) {
        p.pasteMode = stopPasteMode;
    }
    return p;
}

VoiceProfile chosenProfile(const Settings& settings, const std::filesystem::path& configFolder,
                           PasteMode stopPasteMode) {
    const Profiles::Choices choices = Profiles::load(settings, configFolder);
    // A problem with the profiles is logged but does not stop the recording; processing goes on
    // with whatever choice the loaded result holds.
    if (choices.problem) {
        DebugLog::write("profile problem=" + *choices.problem + "; the default profile is used");
    }
    VoiceProfile p = profile(choices.chosenProfile(), stopPasteMode);
    // The choice at index 0 is not logged. The paste mode written here is the one after merging
    // with the stop's, not the one stored in the profile.
    if (choices.chosen != 0) {
        DebugLog::write(text::concat({"profile id=", p.id.uuidString(), " name=", p.displayName,
                                      " cleanup=", p.cleanupProviderID, " language=", p.sttLanguageHint,
                                      " pasteMode=", rawValue(p.pasteMode)}));
    }
    return p;
}

VoiceProfile chosenProfile(const Settings& settings, PasteMode stopPasteMode) {
    return chosenProfile(settings, Paths::configFolder(), stopPasteMode);
}

namespace {

/// A rules file larger than this is read up to it: a megabyte is tens of thousands of entries,
/// far more than anyone keeps by hand.
constexpr std::size_t maximumRulesFileBytes = 1024 * 1024;

const char* styleName(WritingStyle::Punctuation value) {
    // There is no default case, so the compiler can warn when an enumerator is added; the return
    // after the switch covers a value outside the enumeration.
    switch (value) {
    case WritingStyle::Punctuation::keep:
        return "keep";
    case WritingStyle::Punctuation::touten:
        return "、。";
    case WritingStyle::Punctuation::fullWidthComma:
        return "，。";
    case WritingStyle::Punctuation::ascii:
        return ",.";
    }
    return "keep";
}

/// The text of one of the user's rules files ("vocabulary", "replacements" in the log lines);
/// empty when it is absent (silently) or cannot be read (logged).
std::string readRulesFile(const std::filesystem::path& file, const char* name) {
    RegularFileRead read = readRegularFile(file, maximumRulesFileBytes);
    const std::string prefix = std::string("textRules ") + name;
    switch (read.outcome) {
    case RegularFileRead::Outcome::read:
        // The explicit move matters: a member of a local is not moved on return by itself, and up
        // to a megabyte would be copied.
        return std::move(read.text);
    case RegularFileRead::Outcome::tooLarge:
        DebugLog::write(text::format("%s file larger than %zu bytes; the rest is ignored", prefix.c_str(),
                                     maximumRulesFileBytes));
        // For "a\nb\nhal" the last newline is at 3, so four characters stay: "a\nb\n". Text
        // without any newline is kept as it was read.
        if (const std::size_t lastLine = read.text.rfind('\n'); lastLine != std::string::npos) {
            read.text.resize(lastLine + 1); // never a line cut in half
        }
        return std::move(read.text);
    case RegularFileRead::Outcome::openFailed:
        if (read.error != ENOENT) {
            DebugLog::write(prefix + " unreadable error=" + std::strerror(read.error));
        }
        return {};
    case RegularFileRead::Outcome::notRegular:
        DebugLog::write(prefix + " unreadable error=not a regular file");
        return {};
    case RegularFileRead::Outcome::failed:
        DebugLog::write(prefix + " unreadable error=" + std::strerror(read.error));
        return {};
    }
    return {};
}

} // namespace

// No bad input makes loading fail as a whole: unreadable files count as empty, and replacement
// lines or settings that are not understood are skipped and logged, while the rest still apply.
UserTextRules loadUserTextRules(const Settings& settings, const std::filesystem::path& configFolder) {
    UserTextRules rules;
    rules.vocabulary = Vocabulary::parse(readRulesFile(configFolder / vocabularyFileName, "vocabulary"));
    rules.replacements =
        Replacements::parse(readRulesFile(configFolder / replacementsFileName, "replacements"));
    for (const Replacements::Problem& problem : rules.replacements.problems()) {
        DebugLog::write("textRules replacements skipped line=" + std::to_string(problem.line) +
                        " reason=" + problem.reason);
    }
    // The style reader asks for the setting keys it wants through this callback.
    WritingStyle::Reading style =
        WritingStyle::read([&](const std::string& key) { return settings.stringValue(key); });
    for (const std::string& problem : style.problems) {
        DebugLog::write("textRules setting ignored " + problem);
    }
    rules.style = style.style;
    // An absent setting leaves the filter at its default. Blanks around the value are dropped but
    // case counts: " off " turns the filter off, while "Off" is logged as not understood and
    // changes nothing.
    if (const std::optional<std::string> filter = settings.stringValue(UserTextRules::segmentFilterKey)) {
        const std::string value = text::trimWhitespaceAndNewlines(*filter);
        if (value == "off") {
            rules.segmentFilter = false;
            DebugLog::write("textRules segment filter off");
        } else if (value != "on") {
            DebugLog::write("textRules setting ignored segment-filter value not understood (one of on|off)");
        }
    }
    // Users without any rules get no summary line. The vocabulary is tested separately because it
    // feeds the recogniser's prompt rather than rewriting the text.
    if (!rules.leavesTextUnchanged() || !rules.vocabulary.empty()) {
        const WritingStyle& s = rules.style;
        DebugLog::write(
            text::concat({"textRules vocabulary=", std::to_string(rules.vocabulary.terms().size()),
                          " replacements=", std::to_string(rules.replacements.size()),
                          " punctuation=", styleName(s.punctuation), " asciiWidth=",
                          s.asciiWidth == WritingStyle::ASCIIWidth::half ? "half" : "keep", " latinSpacing=",
                          s.latinSpacing == WritingStyle::LatinSpacing::remove ? "remove"
                          : s.latinSpacing == WritingStyle::LatinSpacing::add  ? "add"
                                                                               : "keep",
                          " numbers=", s.numbers == WritingStyle::Numbers::digits ? "digits" : "keep"}));
    }
    return rules;
}

UserTextRules loadUserTextRules(const Settings& settings) {
    return loadUserTextRules(settings, Paths::configFolder());
}

namespace {

/// The Groq chat cleanup with the key looked up when it runs (on the processing worker), so that
/// a profile without the chat never touches the key store for it.
class GroqChatCleanup final : public CleanupProvider {
public:
    explicit GroqChatCleanup(ChatCleanupServices services) : services_(std::move(services)) {}

    const std::string& id() const override { return id_; }

    // Key and HTTP client are obtained anew at each call, so a key stored after this object was
    // built is still picked up. A missing key or client ends in a VoiceInputError before any
    // request is made.
    std::string clean(const std::string& transcript, const std::string& prompt) const override {
        // An unset loader, a missing key and an empty key all lead to the same error below.
        const std::optional<std::string> key =
            services_.loadGroqAPIKey ? services_.loadGroqAPIKey() : std::nullopt;
        if (!key || key->empty()) {
            throw VoiceInputError::providerFailed("no Groq API key is stored for the chat cleanup");
        }
        if (!services_.makeHTTPClient) {
            throw VoiceInputError::providerFailed("the chat cleanup cannot reach the network here");
        }
        const GroqCleanupProvider chat(*key, chatCleanupModel, services_.makeHTTPClient(chatCleanupTimeLimit),
                                       services_.groqBaseURL);
        return chat.clean(transcript, prompt);
    }

private:
    // Held by value: clean runs after makeCleanup has returned, when the services it was given by
    // reference may be gone.
    ChatCleanupServices services_;
    const std::string id_ = "groq-llama-instant";
};

} // namespace

// Never returns null. An id that is not recognised is logged and gets the rule-based filler
// removal, so a mistyped profile still produces text.
std::unique_ptr<CleanupProvider> makeCleanup(const VoiceProfile& profile,
                                             const ChatCleanupServices& services) {
    const std::string& id = profile.cleanupProviderID;
    if (id == "none") {
        return std::make_unique<NoCleanupProvider>();
    }
    if (id == "groq-llama-instant") {
        // The chat is wrapped together with a rule-based provider to fall back on. The callback
        // only logs why a chat answer was rejected; it captures nothing, so it can safely outlive
        // this call.
        return std::make_unique<FaithfulCleanupProvider>(
            std::make_unique<GroqChatCleanup>(services), std::make_unique<FillerRemovalCleanupProvider>(),
            [](const FaithfulCleanupProvider::Report& report) {
                DebugLog::write(text::concat(
                    {"cleanup chat rejected reason=", FaithfulCleanupProvider::rawValue(report.rejection),
                     " detail=", report.detail, "; the rule-based text is used"}));
            });
    }
    if (id != "rule-based-filler-removal") {
        DebugLog::write("profile cleanup id=" + id + " unknown; rule-based-filler-removal is used");
    }
    return std::make_unique<FillerRemovalCleanupProvider>();
}

// Takes ownership of all three arguments. A null transcription skips the recogniser's settings and
// is passed on as it is; a null cleanup is replaced by the filler removal.
std::unique_ptr<VoiceInputPipeline> makePipeline(std::unique_ptr<TranscriptionProvider> transcription,
                                                 UserTextRules rules,
                                                 std::unique_ptr<CleanupProvider> cleanup) {
    if (transcription && !rules.vocabulary.empty()) {
        const Vocabulary::Prompt prompt = rules.vocabulary.prompt();
        const std::size_t terms = rules.vocabulary.terms().size();
        // Fewer terms in the prompt than in the vocabulary means that the length limit cut it.
        // With 120 terms of which 80 fit, the log says "terms=80 of 120", and the other 40 are not
        // in the prompt.
        if (prompt.termCount < terms) {
            DebugLog::write(text::format(
                "vocabulary prompt cut at a term boundary terms=%zu of %zu chars=%zu "
                "limit=%zu",
                prompt.termCount, terms, prompt.characters, Vocabulary::maximumPromptCharacters));
        }
        DebugLog::write(
            text::format("vocabulary prompt terms=%zu chars=%zu", prompt.termCount, prompt.characters));
        // The prompt, the filter and the observers must be set before the provider is moved into
        // the pipeline below, since this pointer is null afterwards.
        transcription->setPrompt(prompt.text);
    }
    if (transcription) {
        transcription->setSegmentFilterEnabled(rules.segmentFilter);
        // Neither observer captures anything, so they stay valid for as long as the provider keeps
        // them.
        transcription->setDroppedSegmentObserver([](const DroppedSegment& dropped) {
            DebugLog::write(text::concat({"process dropped segment index=", std::to_string(dropped.index),
                                          " reason=", rawValue(dropped.reason), " text=", dropped.text}));
        });
        transcription->setSegmentLimitObserver([](std::size_t segmentCount) {
            DebugLog::write(
                text::format("process segment filter limit segments=%zu checked=%zu; the rest are "
                             "kept as they are",
                             segmentCount, SegmentFilter::maximumCheckedSegments));
        });
    }
    if (!cleanup) {
        cleanup = std::make_unique<FillerRemovalCleanupProvider>();
    }
    // Logged before the wrapping below, so that the line names the chosen cleanup and not the user
    // rules around it.
    DebugLog::write("cleanup provider=" + cleanup->id());
    // Rules that change nothing add no wrapper. The move empties the rules, so the vocabulary and
    // the segment filter have to be read from them before this point.
    if (!rules.leavesTextUnchanged()) {
        cleanup = std::make_unique<UserTextRulesCleanupProvider>(std::move(cleanup), std::move(rules));
    }
    auto pipeline = std::make_unique<VoiceInputPipeline>(std::move(transcription), std::move(cleanup));
    // Written once the pipeline is built; the transcription itself starts only when the caller
    // runs the pipeline.
    DebugLog::write("process transcription begin");
    return pipeline;
}

// Logs the lengths before and after cleanup, not the words, so the log shows how much the cleanup
// removed or added.
void logTranscriptionOK(const VoiceInputResult& result) {
    DebugLog::write(
        "process transcription ok rawChars=" + std::to_string(text::graphemeCount(result.rawTranscript)) +
        " finalChars=" + std::to_string(text::graphemeCount(result.finalText)));
}

// Tests both the raw transcript and the final text, because the cleanup can change one into
// something a check recognises or no longer recognises. A match in either drops the result.
bool dropAsHallucination(const VoiceInputResult& result, const AudioActivitySummary& activity,
                         const Vocabulary& vocabulary) {
    const EmptyUtteranceGuard guard;
    const bool drop = guard.shouldSuppressTranscript(result.rawTranscript, activity) ||
                      guard.shouldSuppressTranscript(result.finalText, activity);
    if (drop) {
        DebugLog::write("process canceled common silence hallucination finalChars=" +
                        std::to_string(text::graphemeCount(result.finalText)));
        return true;
    }
    // The recogniser repeats its prompt when it hears nothing: the same quiet-audio line as above.
    if (!vocabulary.empty() && activity.rmsDBFS < EmptyUtteranceGuard::quietHallucinationRMSDBFS) {
        // The prompt is built again from the vocabulary, so it equals what the recogniser was
        // given only if this is the vocabulary makePipeline used. Audio at or above the quiet
        // threshold never gets here, which lets a user speak the listed terms aloud without losing
        // them to this check.
        const std::string prompt = vocabulary.prompt().text;
        if (vocabulary.isPromptBleed(result.rawTranscript, prompt) ||
            vocabulary.isPromptBleed(result.finalText, prompt)) {
            DebugLog::write("process canceled vocabulary prompt bleed finalChars=" +
                            std::to_string(text::graphemeCount(result.finalText)));
            return true;
        }
    }
    return false;
}

void logFailure(const std::exception& error) {
    DebugLog::write(std::string("process failed error=") + error.what());
}

void logMissingKey() {
    DebugLog::write("process failed missing Groq API key");
}

} // namespace sorvane::ProcessingSteps
