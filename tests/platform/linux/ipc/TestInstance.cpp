// sorvane-test-instance FOLDER: a stand-in for the running application in tests of the single
// instance and of `sorvane toggle`. It acquires the instance in FOLDER and prints one line:
// "acquired", "busy" (exit 3) or "error MESSAGE" (exit 1). Then it prints "toggle TAG" for every
// toggle it is given, and ends when its standard input is closed.

#include "platform/linux/ipc/SingleInstanceError.h"
#include "platform/linux/ipc/UnixSocketSingleInstance.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sorvane-test-instance FOLDER\n");
        return 2;
    }
    std::mutex outputMutex;
    auto say = [&outputMutex](const std::string& line) {
        const std::lock_guard lock(outputMutex);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    };
    sorvane::UnixSocketSingleInstance instance(argv[1]);
    try {
        if (!instance.acquire([&say](const std::string& source) { say("toggle " + source); })) {
            say("busy");
            return 3;
        }
    } catch (const sorvane::SingleInstanceError& error) {
        say(std::string("error ") + error.what());
        return 1;
    }
    say("acquired");
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
    return 0;
}
