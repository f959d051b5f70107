#include "cli/Commands.h"

int main(int argc, char** argv) {
    return sorvane::cli::runCommandLine(argc, argv);
}
