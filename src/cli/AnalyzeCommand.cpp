/*
 * Turns the command line into one path, has AudioActivityAnalyzer measure that file and prints the
 * figures as a single line. Argument mistakes are caught before the analyzer runs and end in
 * exitUsage; an exception while measuring or a failed write ends in exitFailure. The result goes
 * to stdout and error messages to stderr, so a script can read the line by itself.
 */
#include "cli/Commands.h"
#include "core/audio/AudioActivityAnalyzer.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace sorvane::cli {

namespace {

void printAnalyzeUsage(std::FILE* out) {
    std::fprintf(out, "Usage: sorvane analyze FILE\n"
                      "\n"
                      "Measures an audio file the way a finished recording is measured before it is sent:\n"
                      "its length in seconds and its RMS and peak levels in dBFS (-160.0 means silence).\n"
                      "Prints one line: duration=SECONDS rms=DBFS peak=DBFS\n"
                      "\n"
                      "Options:\n"
                      "  -h, --help   show this help\n"
                      "  --           treat the next argument as FILE even if it starts with '-'\n"
                      "\n"
                      "Exit status: 0 measured, 1 the file could not be read or decoded, 2 usage error.\n");
}

int usageError(const std::string& problem) {
    std::fprintf(stderr, "sorvane analyze: %s\n\n", problem.c_str());
    printAnalyzeUsage(stderr);
    return exitUsage;
}

} // namespace

int analyzeCommand(const std::vector<std::string>& args) {
    std::optional<std::string> file;
    bool optionsEnded = false;
    for (const std::string& arg : args) {
        // Arguments are judged from left to right, so in `a.wav b.wav --help` the second file is
        // refused before the help is reached.
        if (!optionsEnded && (arg == "-h" || arg == "--help")) {
            printAnalyzeUsage(stdout);
            return exitSuccess;
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" has size 1 and is taken as a file name, while "-x" is refused unless "--"
        // came first.
        if (!optionsEnded && arg.size() > 1 && arg.front() == '-') {
            return usageError("unknown option '" + arg + "'");
        }
        if (file) {
            return usageError("only one FILE can be analysed at a time");
        }
        file = arg;
    }
    if (!file) {
        return usageError("missing FILE");
    }
    // An empty argument still fills the optional, so `analyze ""` passes the check above and gets
    // its own message.
    if (file->empty()) {
        return usageError("FILE is empty");
    }

    try {
        const AudioActivitySummary summary = AudioActivityAnalyzer().analyze(*file);
        std::printf("duration=%.2f rms=%.1f peak=%.1f\n", summary.durationSeconds, summary.rmsDBFS,
                    summary.peakDBFS);
        // printf may only fill a buffer; a full disk can show up as late as this flush, and a lost
        // result must not count as success.
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "sorvane analyze: cannot write the result\n");
            return exitFailure;
        }
        return exitSuccess;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sorvane analyze: %s\n", error.what());
        return exitFailure;
    }
}

} // namespace sorvane::cli
