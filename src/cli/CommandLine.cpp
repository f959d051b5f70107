#include "cli/Commands.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#ifndef SORVANE_VERSION
#define SORVANE_VERSION "0.0.0"
#endif

namespace sorvane::cli {

namespace {

struct Subcommand {
    std::string_view name;
    std::string_view synopsis;
    int (*run)(const std::vector<std::string>& args);
};

// Each subcommand prints its own --help.
const std::vector<Subcommand> subcommands = {
};

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: sorvane [SUBCOMMAND] [ARGS...]\n"
                 "\n"
                 "Push-to-talk voice input for the Linux desktop, built for Japanese dictation.\n"
                 "\n"
                 "Subcommands:\n");
    for (const Subcommand& s : subcommands) {
        std::fprintf(out, "  %-38.*s\n", static_cast<int>(s.synopsis.size()), s.synopsis.data());
    }
    std::fprintf(out,
                 "\n"
                 "Options:\n"
                 "  -h, --help       show this help\n"
                 "  --version        show the version\n"
                 "\n"
                 "Exit status: 0 success, 1 failure, 2 usage error, 3 recording dropped by a rule.\n");
}

} // namespace

int runCommandLine(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "sorvane: the tray application is not part of this build yet; see 'sorvane --help'.\n");
        return exitFailure;
    }
    const std::string_view first = argv[1];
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
            return s.run(std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    std::fprintf(stderr, "sorvane: unknown subcommand '%.*s'\n\n", static_cast<int>(first.size()), first.data());
    printUsage(stderr);
    return exitUsage;
}

} // namespace sorvane::cli
