/*
 * Takes one finished recording through measurement, the silence gate, the key lookup, the pipeline
 * and the hallucination gate, and turns the outcome into an exit status. The parser either fills
 * Arguments or yields the code to end with; after that the stages run in a fixed order and several
 * of them can end the run early. The levels measured first are used twice: before anything is
 * sent, and again to judge the transcript. A successful transcription puts just the final text on
 * standard output, while reasons for failing or dropping go to standard error, so the output can
 * be piped.
 */
#include "app/APIKeyStore.h"
#include "app/DebugLog.h"
#include "app/ProcessingSteps.h"
#include "app/ToggleSource.h"
#include "app/TranscriptionConfiguration.h"
#include "cli/Commands.h"
#include "cli/TerminalOutput.h"
#include "core/audio/AudioActivityAnalyzer.h"
#include "core/rules/RecordingStopPresentation.h"
#include "core/util/Text.h"
#include "platform/linux/keyring/StandardAPIKeyStore.h"
#include "platform/linux/settings/IniSettingsFile.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane::cli {

namespace {

// Every tag a start or stop can carry.
constexpr std::array<std::string_view, 9> knownStopSources = {
    ToggleSource::directFnEventTap,
    ToggleSource::f19Hotkey,
    ToggleSource::fnLongPress,
    ToggleSource::carbonHotkey,
    ToggleSource::enterStop,
    ToggleSource::menu,
    ToggleSource::conversationModeStart,
    ToggleSource::conversationModeCancel,
    ToggleSource::conversationModeAuto,
};

// The stream is a parameter because requested help belongs on standard output and help after a
// mistake on standard error. The tags in the text are written out by hand, so a change to
// knownStopSources has to be repeated here.
void printTranscribeUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: sorvane transcribe FILE [--stop-source TAG]\n"
                 "\n"
                 "Processes a finished recording the way the application does, without the desktop:\n"
                 "measures it, drops it when it is silent or too short, looks up the Groq API key,\n"
                 "transcribes it with Groq (whisper-large-v3, Japanese, prompted with your words from\n"
                 "$XDG_CONFIG_HOME/Sorvane/vocabulary.txt), removes filler words, applies your\n"
                 "replacements (replacements.tsv beside it) and writing style (settings.ini), drops\n"
                 "known silence hallucinations (whole texts, and segments of the verbose answer that\n"
                 "are not speech), and prints the final text. Writes the same debug-log lines as the\n"
                 "application.\n"
                 "\n"
                 "Options:\n"
                 "  --stop-source TAG   how the recording was stopped (default: menu); it decides\n"
                 "                      the silence rule for short quiet Fn taps. One of:\n"
                 "                      direct-fn-eventtap, f19-hotkey, fn-long-press, carbon-hotkey,\n"
                 "                      enter-stop, menu, conversation-mode-start,\n"
                 "                      conversation-mode-cancel, conversation-mode-auto\n"
                 "  -h, --help          show this help\n"
                 "  --                  treat the next argument as FILE even if it starts with '-'\n"
                 "\n"
                 "The key comes from GROQ_API_KEY in $XDG_DATA_HOME/Sorvane/secrets.env, else from the\n"
                 "login keyring ('sorvane key set'). The API base URL is SORVANE_GROQ_BASE_URL, else\n"
                 "groq-api-base-url in $XDG_CONFIG_HOME/Sorvane/settings.ini, else https://api.groq.com.\n"
                 "\n"
                 "Exit status: 0 the text was printed, 1 failure (the reason on standard error),\n"
                 "2 usage error, 3 the recording was dropped by a rule (silence, a stop that cancels,\n"
                 "or a known silence hallucination).\n");
}

// Returns the code instead of exiting, so that parse can pass it straight back as its own result.
int usageError(const std::string& problem) {
    std::fprintf(stderr, "sorvane transcribe: %s\n\n", problem.c_str());
    printTranscribeUsage(stderr);
    return exitUsage;
}

// The message may quote a file name or an exception's text, so it goes through forOutput, judged
// for standard error even when standard output is redirected.
int failure(const std::string& message) {
    std::fprintf(stderr, "sorvane transcribe: %s\n", forOutput(message, stderr).c_str());
    return exitFailure;
}

// Has its own status so that a script can tell a recording dropped by a rule from one that failed.
// Callers build the reason from fixed words, a known stop tag and numbers.
int dropped(const std::string& why) {
    std::fprintf(stderr, "sorvane transcribe: dropped: %s\n", why.c_str());
    return exitDropped;
}

bool isKnownStopSource(std::string_view tag) {
    for (const std::string_view known : knownStopSources) {
        if (tag == known) {
            return true;
        }
    }
    return false;
}

struct Arguments {
    std::string file;
    std::string stopSource{ToggleSource::menu};
};

/// The parsed arguments, or the exit code when the command ends here (help or usage error).
std::optional<int> parse(const std::vector<std::string>& args, Arguments& parsed) {
    // Stays unset until a FILE is seen, which keeps "no argument" apart from an argument that is
    // the empty string; each gets its own message below.
    std::optional<std::string> file;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments are handled left to right, so "-h --bogus" prints the help, while "--bogus -h"
        // is a usage error.
        if (!optionsEnded && (arg == "-h" || arg == "--help")) {
            printTranscribeUsage(stdout);
            return exitSuccess;
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        if (!optionsEnded && (arg == "--stop-source" || arg.rfind("--stop-source=", 0) == 0)) {
            std::string tag;
            if (arg == "--stop-source") {
                if (i + 1 == args.size()) {
                    return usageError("--stop-source needs a TAG");
                }
                // Advancing the index here keeps the loop from taking the tag for FILE. Whatever
                // follows is consumed, so "--stop-source --help" is an unknown stop source and not
                // a request for help.
                tag = args[++i];
            } else {
                tag = arg.substr(std::string_view("--stop-source=").size());
            }
            if (!isKnownStopSource(tag)) {
                return usageError("unknown stop source '" + tag + "'");
            }
            // When the option is repeated, the last tag wins.
            parsed.stopSource = tag;
            continue;
        }
        // A lone "-" is too short to be an option and becomes an ordinary file name; it does not
        // mean standard input. The size test also keeps front() away from an empty argument.
        if (!optionsEnded && arg.size() > 1 && arg.front() == '-') {
            return usageError("unknown option '" + arg + "'");
        }
        if (file) {
            return usageError("only one FILE can be transcribed at a time");
        }
        file = arg;
    }
    if (!file) {
        return usageError("missing FILE");
    }
    if (file->empty()) {
        return usageError("FILE is empty");
    }
    parsed.file = *file;
    return std::nullopt;
}

} // namespace

int transcribeCommand(const std::vector<std::string>& args) {
    Arguments arguments;
    if (const std::optional<int> ended = parse(args, arguments)) {
        return *ended;
    }
    const std::string& stopSource = arguments.stopSource;

    // A stop that cancels never reaches processing in the application either.
    if (RecordingStopPresentation::shouldCancelTranscription(stopSource)) {
        DebugLog::write("finishRecording canceled transcription source=" + stopSource);
        return dropped("a stop by " + stopSource + " cancels the transcription");
    }

    // 1–3: measure, log, silence gates.
    AudioActivitySummary activity;
    try {
        // Throws for a file that is missing, empty, undecodable or cut short, so such a file ends
        // the run before a key is looked up.
        activity = AudioActivityAnalyzer().analyze(arguments.file);
    } catch (const std::exception& error) {
        ProcessingSteps::logFailure(error);
        return failure(error.what());
    }
    ProcessingSteps::logActivity(activity);
    if (ProcessingSteps::dropBeforeTranscription(activity, stopSource)) {
        return dropped(text::format("the recording is silent or too short for a stop by %s (duration=%.2f s, "
                                    "rms=%.1f dBFS, peak=%.1f dBFS); nothing was sent",
                                    stopSource.c_str(), activity.durationSeconds, activity.rmsDBFS,
                                    activity.peakDBFS));
    }

    // 5: the key stored for the configured server, unless it takes none. Settings that cannot be
    // used are reported below, after the key, as before there were any.
    const IniSettingsFile settings(IniSettingsFile::standardFileURL());
    // No value means that reading the settings failed, which is remembered here and reported only
    // after the key check.
    std::optional<TranscriptionConfiguration> configuration;
    try {
        configuration = TranscriptionSettings::read(settings);
    } catch (const std::exception&) {
        configuration.reset();
    }
    APIKeyStore& keys = standardAPIKeyStore();
    std::optional<std::string> key;
    // With unreadable settings a key is still required, looked up without an origin, so a missing
    // key is reported ahead of the settings problem.
    if (!configuration || configuration->server.sendsAPIKey) {
        const std::optional<std::string> keyOrigin =
            configuration ? configuration->server.keyOrigin : std::nullopt;
        key = keys.loadAPIKey(keyOrigin);
        // An empty stored key counts as no key.
        if (!key || key->empty()) {
            ProcessingSteps::logMissingKey();
            if (keyOrigin) {
                return failure("no API key is stored for " + *keyOrigin +
                               ". Store one with 'sorvane key set' while transcription-url names that "
                               "server, or set transcription-key=none for a server that takes no key.");
            }
            return failure(
                "no Groq API key found. Store one with 'sorvane key set' (it reads the key from standard "
                "input), or put a line GROQ_API_KEY=... into " +
                keys.secretsFileURL().string() + ".");
        }
    }

    // 6–8: the configuration of every recording, then the pipeline.
    try {
        if (!configuration) {
            // The first attempt discarded its exception; reading again inside this try lets the
            // handler below log and print the reason.
            configuration = TranscriptionSettings::read(settings); // throws the reason
        }
        const VoiceProfile profile =
            ProcessingSteps::chosenProfile(settings, RecordingStopPresentation::pasteMode(stopSource));
        auto transcription = makeTranscriptionProvider(*configuration, key, standardTranscriptionServices());
        // The provider has been given the key by now, so this copy is overwritten before reset()
        // releases its memory, which by itself would leave the characters behind. explicit_bzero
        // is used because a plain memset before a release may be optimised away. A server that
        // takes no key leaves nothing to wipe.
        if (key) {
            explicit_bzero(key->data(), key->size());
        }
        key.reset();
        UserTextRules rules = ProcessingSteps::loadUserTextRules(settings);
        // Copied before the rules are moved into the pipeline, because the hallucination gate
        // still needs the vocabulary after the run.
        const Vocabulary vocabulary = rules.vocabulary;
        const std::unique_ptr<VoiceInputPipeline> pipeline = ProcessingSteps::makePipeline(
            std::move(transcription), std::move(rules),
            ProcessingSteps::makeCleanup(profile, standardChatCleanupServices(settings)));
        const VoiceInputResult result = pipeline->run(arguments.file, profile);
        ProcessingSteps::logTranscriptionOK(result);

        // 9: the hallucination gate.
        if (ProcessingSteps::dropAsHallucination(result, activity, vocabulary)) {
            return dropped(
                text::format("the transcript is a known silence hallucination or a repeat of the vocabulary "
                             "prompt for a quiet recording "
                             "(rms=%.1f dBFS)",
                             activity.rmsDBFS));
        }
        const std::string output = forOutput(result.finalText, stdout) + "\n";
        // fwrite takes an explicit length, so a NUL in the text would not cut it short. The flush
        // matters because stdout is buffered: a full disk or similar error may show up only then,
        // and without the check the command would report success for text that was never written.
        if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() ||
            std::fflush(stdout) != 0) {
            return failure("cannot write the text to standard output");
        }
        return exitSuccess;
    } catch (const std::exception& error) {
        // Failures from the settings, the provider, the pipeline and the gate all arrive here, and
        // get the same log entry and exit status as a failed measurement.
        ProcessingSteps::logFailure(error);
        return failure(error.what());
    }
}

} // namespace sorvane::cli
