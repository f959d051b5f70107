/*
 * Runs a script of commands against the application on a virtual clock and prints what happened.
 * runScenario cuts comments off each line, splits it into a command and its arguments, and hands
 * both to one Runner, which either changes a fake or drives the application. The application is
 * launched lazily, by the first command that needs it, so the lines before that configure its
 * launch. The fakes and the captured debug log share one event list, and the Runner prints from it
 * what it has not printed yet. Bad script lines and failures of the application end the run with
 * different exit statuses.
 */
#include "ScenarioRunner.h"

#include "app/AppDelegate.h"
#include "app/DebugLog.h"
#include "core/util/Text.h"
#include "fakes/FakeEnvironment.h"

#include <charconv>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace sorvane::scenario {

namespace {

using fakes::FakeEnvironment;
using fakes::FakeYouTubePauseController;

/// A line that is not a valid command.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns a view into the same characters, so it is valid only as long as the caller's text.
// Stripping '\r' lets scripts with CRLF line ends work. Blank input gives an empty view.
std::string_view trim(std::string_view s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

/// Splits off the first word.
std::pair<std::string_view, std::string_view> splitWord(std::string_view s) {
    s = trim(s);
    // After the trim the first character is not blank, so the first word is empty only for empty
    // input. Blanks inside the remainder survive: "frontmost ed Text Editor" gives "frontmost" and
    // "ed Text Editor".
    const std::size_t space = s.find_first_of(" \t");
    if (space == std::string_view::npos) {
        return {s, {}};
    }
    return {s.substr(0, space), trim(s.substr(space + 1))};
}

// The whole text must be one number: for "1.5s" the parse stops at 's', end is not the end of the
// text, and the line is rejected. A missing argument arrives as empty text and is rejected too.
// `what` completes the message "expected ...".
double parseNumber(std::string_view text, const char* what) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        throw ScriptError(std::string("expected ") + what + ", got '" + std::string(text) + "'");
    }
    return value;
}

// Works as parseNumber does, but "2.5" is rejected because the parse stops at the point. Only the
// form and the range of int are checked, not whether the value makes sense to the command.
int parseInteger(std::string_view text, const char* what) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        throw ScriptError(std::string("expected ") + what + ", got '" + std::string(text) + "'");
    }
    return value;
}

// The match is exact and case-sensitive, and the first word given is the one that means true, so
// the order of the two words at each call decides the meaning. Empty text matches neither and
// throws.
bool parseChoice(std::string_view text, std::string_view yes, std::string_view no) {
    if (text == yes) {
        return true;
    }
    if (text == no) {
        return false;
    }
    throw ScriptError("expected '" + std::string(yes) + "' or '" + std::string(no) + "', got '" +
                      std::string(text) + "'");
}

// The arguments are already trimmed and free of comments, so trailing blanks or a '#' remark do
// not count as an argument.
void requireNoArgument(std::string_view args) {
    if (!args.empty()) {
        throw ScriptError("takes no argument");
    }
}

void requireArgument(std::string_view args, const char* what) {
    if (args.empty()) {
        throw ScriptError(std::string("expected ") + what);
    }
}

/// One event per output line: line breaks inside texts are written as \n and \r.
std::string escaped(std::string_view text) {
    // Going byte by byte is fine for UTF-8, since the bytes of a multi-byte character never equal
    // '\n' or '\r'. Everything else passes through unchanged.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Holds the state of one scenario run. Members are initialised in the order they are declared, and
// capture_ is built from env_.events, so env_ must stay above it.
class Runner {
public:
    explicit Runner(std::ostream& out) : out_(out) {}

    ~Runner() {
        app_.reset(); // before the fakes and the log capture it uses
    }

    /// Returns false after `end`.
    bool execute(std::string_view command, std::string_view args);
    /// The application exits: its exit handling runs and what it did is printed.
    void terminate();

private:
    void launchIfNeeded();
    void settle();
    void flush();

    // Not owned: the stream must outlive the runner.
    std::ostream& out_;
    FakeEnvironment env_;
    // Puts debug-log lines into the same list as the events of the fakes, so that both are printed
    // in the order they happened.
    fakes::DebugLogCapture capture_{env_.events};
    // Null until the launch. The `media` command also reads it to tell whether the application is
    // running.
    std::shared_ptr<AppDelegate> app_;
    // Index of the first event not yet printed. It relies on the event list only growing.
    std::size_t printed_ = 0;
    // The time of the last `at`. Starting at 0, it also rules out negative times.
    double lastAt_ = 0.0;
    bool terminated_ = false;
    /// Windows named by `window`, for `front` and `close`.
    std::map<std::string, RunningApplication, std::less<>> windows_;
};

// Does nothing after the first call. The environment is handed over only here, so what earlier
// script lines set in the fakes is in place before the launch sequence runs.
void Runner::launchIfNeeded() {
    if (app_) {
        return;
    }
    app_ = AppDelegate::create(env_.appEnvironment());
    app_->applicationDidFinishLaunching();
    // Prints the launch events before the command that caused the launch is carried out.
    settle();
}

/// Runs what is due now (for example a toggle handed over to the main thread) and prints.
void Runner::settle() {
    // Gives no target time, unlike the runUntil of `at`, so work scheduled for later waits for a
    // later command.
    env_.loop->runDue();
    flush();
}

// Prints each event once, however often it is called: with five events and printed_ at 3, it
// writes those at index 3 and 4 and leaves printed_ at 5.
void Runner::flush() {
    const auto& events = env_.events->events();
    for (; printed_ < events.size(); ++printed_) {
        out_ << text::format("%.3f ", events[printed_].time) << escaped(events[printed_].text) << '\n';
    }
    // Hands the lines on after each step, so the output already shows what led up to a later
    // failure.
    out_.flush();
}

void Runner::terminate() {
    if (terminated_) {
        return;
    }
    // Set before the work, so that exit handling which throws is not started a second time.
    terminated_ = true;
    // A script that holds only settings, or nothing at all, still launches here, so its output has
    // both the launch and the exit.
    launchIfNeeded();
    app_->applicationWillTerminate();
    // Only prints, where other commands call settle: work still queued when the application exits
    // is not run.
    flush();
}

// Carries out one command. Most commands only set up a fake for the application to meet later;
// those that drive the application launch it if needed and then print. Both views point into the
// caller's line buffer, which the next line overwrites, so whatever is kept is copied into a
// string. A malformed line throws ScriptError.
bool Runner::execute(std::string_view command, std::string_view args) {
    if (command == "at") {
        const double time = parseNumber(args, "a time in seconds");
        // The same time again is allowed and runs whatever has become due since.
        if (time < lastAt_) {
            throw ScriptError("time goes backwards: " + std::string(args) + " comes after " +
                              text::format("%.3f", lastAt_));
        }
        lastAt_ = time;
        // The launch comes before the clock moves: with `at 5` as the first such line, the
        // application launches at 0 and then runs for five seconds.
        launchIfNeeded();
        env_.loop->runUntil(time);
        flush();
    } else if (command == "toggle") {
        requireArgument(args, "a source tag");
        launchIfNeeded();
        env_.hotkeys->press(std::string(args));
        // The press only hands the toggle over to the main thread; running the due work is what
        // carries it out.
        settle();
    } else if (command == "menu") {
        requireNoArgument(args);
        launchIfNeeded();
        env_.statusMenu->actions().toggleAction();
        settle();
    } else if (command == "frontmost") {
        const auto [id, name] = splitWord(args);
        requireArgument(id, "an application identifier, 'self' or 'none'");
        // 'none' is a reserved word here, so a name after it is an error rather than the name of
        // an application.
        if (id == "none") {
            requireNoArgument(name);
            env_.focus->setNoFrontmost();
        } else {
            // A missing name is passed on as no name at all, not as an empty one.
            env_.focus->setFrontmost(
                std::string(id), name.empty() ? std::nullopt : std::optional<std::string>(std::string(name)));
        }
    } else if (command == "window") {
        // Two splits, so that the name may contain spaces: "w1 ed Text Editor" gives label "w1",
        // identifier "ed" and name "Text Editor". With a label alone the identifier is empty and
        // the line is rejected.
        const auto [label, rest] = splitWord(args);
        const auto [id, name] = splitWord(rest);
        requireArgument(id, "a label and an application identifier");
        env_.focus->setFrontmost(std::string(id),
                                 name.empty() ? std::nullopt : std::optional<std::string>(std::string(name)));
        // Reads back the window just made frontmost, because its handle is what tells it from
        // other windows of the same application. A label used again names the newer window from
        // then on.
        windows_.insert_or_assign(std::string(label), *env_.focus->frontmostApplication());
    } else if (command == "front" || command == "close") {
        requireArgument(args, "the label of a window");
        const auto found = windows_.find(args);
        if (found == windows_.end()) {
            throw ScriptError("no window is labelled '" + std::string(args) + "'");
        }
        if (command == "front") {
            // Passes the stored window, not its identifier, so that the same window comes back
            // instead of a new one.
            env_.focus->setFrontmost(found->second);
        } else {
            env_.focus->closeWindow(found->second);
            const std::optional<RunningApplication> front = env_.focus->frontmostApplication();
            // Compares handles rather than identifiers: closing one window must leave another
            // window of the same application frontmost.
            if (front && front->handle == found->second.handle) {
                env_.focus->setNoFrontmost();
            }
        }
    } else if (command == "activation") {
        env_.focus->setActivationsTakeEffect(parseChoice(args, "works", "refused"));
    } else if (command == "element") {
        env_.focus->setElementQuerySucceeds(parseChoice(args, "yes", "no"));
    } else if (command == "level") {
        const double level = parseNumber(args, "a level from 0 to 1");
        // Both ends are valid levels.
        if (level < 0.0 || level > 1.0) {
            throw ScriptError("expected a level from 0 to 1, got '" + std::string(args) + "'");
        }
        env_.recorder->setLevel(level);
    } else if (command == "recorder-fail") {
        requireArgument(args, "an error message");
        env_.recorder->failNextStart(std::string(args));
    } else if (command == "audio") {
        // The peak takes everything after the second word, so a fourth word makes it fail to
        // parse. All three values are required; a missing one is empty text, which parseNumber
        // rejects.
        const auto [duration, rest] = splitWord(args);
        const auto [rms, peak] = splitWord(rest);
        env_.audio = AudioActivitySummary{parseNumber(duration, "a duration in seconds"),
                                          parseNumber(rms, "an RMS level in dBFS"),
                                          parseNumber(peak, "a peak level in dBFS")};
    } else if (command == "analyze-fail") {
        requireArgument(args, "an error message");
        env_.nextAnalysisFailure = std::string(args);
    } else if (command == "key") {
        env_.apiKey = parseChoice(args, "present", "absent")
                          ? std::optional<std::string>("gsk_scenario_key_never_printed")
                          : std::nullopt;
    } else if (command == "key-delay") {
        const double seconds = parseNumber(args, "a duration in seconds");
        // Zero is allowed and means no delay.
        if (seconds < 0.0) {
            throw ScriptError("expected a duration in seconds, got '" + std::string(args) + "'");
        }
        env_.keyLookupSeconds = seconds;
    } else if (command == "trusted") {
        env_.accessibility->trusted = parseChoice(args, "yes", "no");
    } else if (command == "transcript") {
        // The text may be empty, so a transcription that returns nothing can be played too.
        env_.transcription->setText(std::string(args));
        // Ends a failure set by an earlier `transcribe-status`, which otherwise stays in force for
        // later transcriptions.
        env_.transcription->setStatus(200);
    } else if (command == "transcribe-status") {
        env_.transcription->setStatus(parseInteger(args, "an HTTP status code"));
    } else if (command == "transcribe-once") {
        // One answer for the next transcription: a status (429 with its Retry-After seconds), or
        // "stall" for a server that never answers in time.
        const auto [status, retryAfter] = splitWord(args);
        // Tested before the status is parsed, since the word is no integer. A stall is a transport
        // error and carries no HTTP status.
        if (status == "stall") {
            env_.transcription->failNextWithTransportError("Operation timed out after 60000 milliseconds");
        } else if (retryAfter.empty()) {
            env_.transcription->answerNext(parseInteger(status, "an HTTP status code or 'stall'"));
        } else {
            // For example, "429 7" answers the next transcription with status 429 and a
            // Retry-After of 7 seconds.
            env_.transcription->answerNext(parseInteger(status, "an HTTP status code or 'stall'"),
                                           parseNumber(retryAfter, "a Retry-After in seconds"));
        }
    } else if (command == "transcribe-delay") {
        const double seconds = parseNumber(args, "a duration in seconds");
        if (seconds < 0.0) {
            throw ScriptError("expected a duration in seconds, got '" + std::string(args) + "'");
        }
        env_.transcription->setDelay(seconds);
    } else if (command == "media") {
        const bool on = parseChoice(args, "on", "off");
        // Before the launch there is no menu entry to use, so the setting is written directly and
        // is there when the application starts.
        if (app_) {
            // While the application runs, the setting changes through its status menu entry.
            env_.statusMenu->actions().setMediaControlEnabled(on);
            settle();
        } else {
            env_.settings->setBool(std::string(AppDelegate::mediaControlSettingKey), on);
        }
    } else if (command == "media-result") {
        const auto [kind, seconds] = splitWord(args);
        FakeYouTubePauseController::Result result{};
        if (kind == "none") {
            result = FakeYouTubePauseController::Result::none;
        } else if (kind == "muted") {
            result = FakeYouTubePauseController::Result::muted;
        } else if (kind == "already-muted") {
            result = FakeYouTubePauseController::Result::alreadyMuted;
        } else {
            throw ScriptError("expected 'none', 'muted' or 'already-muted', got '" + std::string(kind) + "'");
        }
        // The duration is required for every kind, so "none" on its own is rejected.
        const double duration = parseNumber(seconds, "a duration in seconds");
        if (duration < 0.0) {
            throw ScriptError("expected a duration in seconds, got '" + std::string(seconds) + "'");
        }
        env_.media->setResult(result, duration);
    } else if (command == "end") {
        requireNoArgument(args);
        terminate();
        // Tells runScenario to stop reading, so lines after `end` are not even checked.
        return false;
    } else {
        throw ScriptError("unknown command '" + std::string(command) + "'");
    }
    return true;
}

} // namespace

// Returns the exit status: 0 when the script ran, 2 at the first invalid line, 1 when anything
// else throws. Events go to out and messages to err, so the printed story stays free of
// diagnostics.
int runScenario(std::istream& script, std::ostream& out, std::ostream& err) {
    // Comes before the launch, because the application already logs while it starts. The switch is
    // static and is not turned back on here.
    DebugLog::setFileOutputEnabled(false); // a scenario never writes the user's log file
    Runner runner(out);
    std::string line;
    int lineNumber = 0;
    try {
        while (std::getline(script, line)) {
            // Counts blank and comment lines too, so the number in a message matches the script as
            // an editor shows it.
            ++lineNumber;
            std::string_view content = line;
            // A '#' starts a comment anywhere, even within an argument: "transcript take #2" sets
            // the text "take".
            if (const std::size_t hash = content.find('#'); hash != std::string_view::npos) {
                content = content.substr(0, hash);
            }
            const auto [command, args] = splitWord(content);
            if (command.empty()) {
                continue;
            }
            // Catches only script errors. Any other exception goes on to the outer handler, which
            // keeps a bad line (2) apart from a failing application (1).
            try {
                if (!runner.execute(command, args)) {
                    return 0;
                }
            } catch (const ScriptError& error) {
                err << "sorvane-scenario: line " << lineNumber << ": " << error.what() << ": " << trim(line)
                    << '\n';
                return 2;
            }
        }
        // Inside the outer try, so that a failure during exit handling is also reported, with the
        // number of the last line read.
        runner.terminate(); // the end of the script ends the application as `end` does
    } catch (const std::exception& error) {
        err << "sorvane-scenario: line " << lineNumber << ": the application failed: " << error.what()
            << '\n';
        return 1;
    }
    return 0;
}

// The text is a raw string, kept exactly as typed; a closing parenthesis followed directly by a
// double quote would end it early. The command list mirrors the branches of Runner::execute, so a
// change there needs one here.
std::string helpText() {
    return R"(Usage: sorvane-scenario < SCRIPT

Runs Sorvane's real recording orchestration (the AppDelegate) against recording fakes of the
desktop on a virtual clock, and prints every event, so that whole stories can be checked
without a desktop. The rule-based cleanup is the real one; nothing touches the disk, the
network, the sound server or the user's log file.

SCRIPT: one command per line; '#' starts a comment; blank lines are ignored. Times are seconds
of virtual time, starting at 0. Settings lines before the first 'at', 'toggle', 'menu' or 'end'
configure the launch: when that first line is reached, the application launches (its launch
sequence runs) at time 0, and then the line is carried out.
After 'toggle', 'menu' and 'media' everything already due runs at once.

  at T                      run everything due up to virtual time T, then go on at time T
                            (times never go backwards)
  toggle TAG                a hotkey delivers TAG (handed over to the main thread first)
  menu                      the status menu's start/stop entry
  frontmost ID NAME         the frontmost application from now on (NAME optional, may contain
                            spaces); 'frontmost none' for none; ID 'self' is Sorvane itself
  window LABEL ID NAME      a new window of application ID (NAME optional) comes to the front;
                            LABEL names it for 'front' and 'close' (two windows of one
                            application are two windows)
  front LABEL               that window is frontmost again
  close LABEL               that window is closed (it cannot be activated any more; if it was
                            frontmost, nothing is)
  activation works|refused  whether activating a window brings it to the front
  element yes|no            whether the focused-element query succeeds from now on
  level X                   the normalised level (0...1) the recorder's meters give from now on
  recorder-fail MESSAGE     the next recorder start fails with MESSAGE
  audio DURATION RMS PEAK   what the analyzer measures for the next recordings (s, dBFS, dBFS)
  analyze-fail MESSAGE      the next analysis fails with MESSAGE
  key present|absent        whether the key lookup finds a key
  key-delay SECONDS         how long a key lookup takes on its worker (a keyring unlock prompt
                            waiting for the user); lookups run one at a time
  trusted yes|no            whether synthetic input can be delivered (accessibility trust)
  transcript TEXT           the raw text the transcription returns (also ends a failure status)
  transcribe-status CODE    the transcription fails as the Groq client does for HTTP status CODE
                            (429: rate limited; outside 200-299: failed; 200-299: success)
  transcribe-once CODE [RETRY-AFTER] | stall
                            the next transcription alone answers HTTP status CODE (429 with its
                            Retry-After seconds), or runs out of time (stall)
  transcribe-delay SECONDS  how long a transcription takes
  media on|off              the media-control setting (while the application runs, through its
                            status menu entry, which logs the change)
  media-result KIND SECONDS what the media preparation returns and how long it takes; KIND is
                            none, muted (an output that was not muted) or already-muted
  end                       the application exits (its exit handling runs and is printed); the
                            rest of the script is not read. The end of the script does the same.

Defaults: no frontmost application, element yes, level 0, audio 2.0 -20.0 -3.0, key present,
key-delay 0, trusted yes, transcript こんにちは, transcribe-delay 0.5, media off, media-result none 0.

OUTPUT: one line per event, in order, each beginning with the virtual time as %.3f and a space:
  log MESSAGE               a debug-log line, exactly as written, without its timestamp
  overlay STATE             the overlay shows recording, processing, pasted, failed or
                            conversationIdle
  overlay hide              the overlay is hidden
  glow on|off               the conversation-mode glow
  status TITLE              the status item's title (the first is the menu's own, at launch)
  clipboard TEXT            TEXT is put on the clipboard
  paste TEXT MODE           the paste shortcut with TEXT on the clipboard; MODE is pasteOnly or,
                            when Return followed, pasteThenEnter (the wait before Return
                            blocks the main thread for its virtual time)
  popup show TEXT SECONDS   the transcript popup, to hide after SECONDS
  popup dismiss             the popup is dismissed
  enter-hotkey on|off       the Return stop key is registered or withdrawn
  delete FILE-NAME          a recording file is deleted
  unmute                    the system output is unmuted
Line breaks inside a text are written as \n.

EXIT STATUS: 0 when the script ran; 2 when a line is not a valid command (the line is named on
standard error); 1 when the application failed while running.
)";
}

} // namespace sorvane::scenario
