/*
 * Feeds a script from standard input to runScenario and exits with its result.
 */
#include "ScenarioRunner.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << sorvane::scenario::helpText();
        return 0;
    }
    // A script path passed as an argument also ends here, sharing status 2 with invalid commands.
    if (argc != 1) {
        std::cerr << "usage: sorvane-scenario < SCRIPT   (see sorvane-scenario --help)\n";
        return 2;
    }
    return sorvane::scenario::runScenario(std::cin, std::cout, std::cerr);
}
