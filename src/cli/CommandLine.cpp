/*
 * Turns the process's arguments into one call: no argument starts the tray application, a help or
 * version word is answered at once, and another first word is looked up in a table of subcommands.
 * The usage text is printed from the same table, so a row added there can be both run and found in
 * the help. The core dump protection is set between the lookup and the call, because it has to be
 * in place before the command holds a key or a text. The command's return value becomes the exit
 * code.
 */
#include "cli/Commands.h"
#include "core/util/CoreDumps.h"
#include "platform/linux/common/SessionType.h"
#include "platform/linux/session/TrayApplication.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#ifndef SORVANE_VERSION
// Used only when the build defines no version. It has to be a string literal, since it is printed
// through %s.
#define SORVANE_VERSION "0.0.0"
#endif

namespace sorvane::cli {

namespace {

// The synopsis is split at its first two spaces in a row, so the usage part must not contain two
// together. The views point at string literals, which live as long as the program.
struct Subcommand {
    std::string_view name;
    std::string_view synopsis;
    int (*run)(const std::vector<std::string>& args);
};

// Each subcommand prints its own --help.
const std::vector<Subcommand> subcommands = {
    {"transcribe", "transcribe FILE [--stop-source TAG]  process a finished recording and print its text",
     transcribeCommand},
    {"analyze", "analyze FILE  measure duration, RMS and peak of an audio file", analyzeCommand},
    {"record", "record FILE [--seconds N]  record the microphone to an .m4a (.ogg, .flac) file",
     recordCommand},
    {"key", "key set | key status  store the Groq API key in the login keyring / say whether one is set",
     keyCommand},
    {"history", "history [--json] | resend ID|last | clear  list, re-send or clear the finished recordings",
     historyCommand},
    {"diagnose", "diagnose  check what voice input needs and show this desktop's facts", diagnoseCommand},
    {"bind", "bind  set up Ctrl+Shift+Space for 'sorvane toggle' in the desktop's shortcuts (Wayland)",
     bindCommand},
    {"toggle", "toggle [--source TAG]  start or stop a recording in the running instance", toggleCommand},
    {"settings", "settings  open the settings window of the running instance", settingsCommand},
};

// A usage text shorter than 36 characters shares its line with the summary: "transcribe FILE
// [--stop-source TAG]" has 35 and just fits. The history one has 41, so its summary goes on the
// next line, after 2 + 36 + 1 blanks, which is the same column.
void printUsage(std::FILE* out) {
    std::fprintf(out, "Usage: sorvane [SUBCOMMAND] [ARGS...]\n"
                      "\n"
                      "Push-to-talk voice input for the Linux desktop, built for Japanese dictation.\n"
                      "Without a subcommand, starts the tray application (an X11 session is needed).\n"
                      "\n"
                      "Subcommands:\n");
    // A synopsis is "USAGE  SUMMARY": the summaries are lined up in a second column.
    constexpr int usageWidth = 36;
    for (const Subcommand& s : subcommands) {
        // For "bind  set up ..." the gap is at 4 and the summary starts at 6. Without a gap,
        // substr(0, npos) takes the whole synopsis as usage and the summary stays empty.
        const std::size_t gap = s.synopsis.find("  ");
        const std::string_view usage = s.synopsis.substr(0, gap);
        const std::size_t summaryStart =
            gap == std::string_view::npos ? gap : s.synopsis.find_first_not_of(' ', gap);
        const std::string_view summary =
            summaryStart == std::string_view::npos ? std::string_view() : s.synopsis.substr(summaryStart);
        if (summary.empty()) {
            // The length has to be given: the view is not terminated after the usage part, and a
            // plain %s would run on into the summary.
            std::fprintf(out, "  %.*s\n", static_cast<int>(usage.size()), usage.data());
        } else if (usage.size() < static_cast<std::size_t>(usageWidth)) {
            std::fprintf(out, "  %-*.*s %.*s\n", usageWidth, static_cast<int>(usage.size()), usage.data(),
                         static_cast<int>(summary.size()), summary.data());
        } else {
            std::fprintf(out, "  %.*s\n  %-*s %.*s\n", static_cast<int>(usage.size()), usage.data(),
                         usageWidth, "", static_cast<int>(summary.size()), summary.data());
        }
    }
    std::fprintf(out, "\n"
                      "Options:\n"
                      "  -h, --help       show this help\n"
                      "  --version        show the version\n"
                      "\n"
                      "Every subcommand has its own --help, e.g. 'sorvane transcribe --help'.\n"
                      "\n"
                      "Exit status: 0 success, 1 failure, 2 usage error, 3 recording dropped by a rule.\n");
}

} // namespace

int runCommandLine(int argc, char** argv) {
    // Also covers an argc of 0, so argv[1] below is read only when it exists.
    if (argc < 2) {
        return runTrayApplication(argc, argv);
    }
    const std::string_view first = argv[1];
    // These words are compared before the table, so a subcommand called "help" could never be
    // reached.
    if (first == "-h" || first == "--help" || first == "help") {
        printUsage(stdout);
        return exitSuccess;
    }
    if (first == "--version") {
        std::printf("sorvane %s\n", SORVANE_VERSION);
        return exitSuccess;
    }
    for (const Subcommand& s : subcommands) {
        if (s.name == first) {
            // What a command holds (the API key, a recording's text) never reaches a core file,
            // nor the user's other programs; except that the diagnostics of a Wayland session ask
            // the desktop portal, which refuses a caller it cannot read.
            if (s.name == "diagnose" && isWaylandSession()) {
                core_dumps::disable();
            } else {
                core_dumps::makeUnreadable();
            }
            // With no further arguments argv + 2 equals argv + argc, and the command gets an empty
            // vector.
            return s.run(std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    // A mistyped option such as "--versoin" ends here too. The usage goes to standard error, so a
    // script reading standard output gets nothing.
    std::fprintf(stderr, "sorvane: unknown subcommand '%.*s'\n\n", static_cast<int>(first.size()),
                 first.data());
    printUsage(stderr);
    return exitUsage;
}

} // namespace sorvane::cli
