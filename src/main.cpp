#include "cli/Commands.h"

#include <csignal>

int main(int argc, char** argv) {
    // A file-size limit must fail a write (the history says it could not record), never end the
    // program before the dictation's text is delivered.
    std::signal(SIGXFSZ, SIG_IGN);
    return sorvane::cli::runCommandLine(argc, argv);
}
