// Test helper: writes through DebugLog in a fresh process, so that the log's location is computed
// from the environment the test chose.
//
//   sorvane-debuglog-writer MESSAGE...          one line per message
//   sorvane-debuglog-writer --repeat N PREFIX   N lines "PREFIX seq=<i> <padding>"
//   sorvane-debuglog-writer --print-path        prints DebugLog::fileURL() without writing

#include "app/DebugLog.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--print-path") {
        std::printf("%s\n", sorvane::DebugLog::fileURL().c_str());
        return 0;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--repeat") {
        const long count = std::strtol(argv[2], nullptr, 10);
        const std::string padding(200, 'x');
        for (long i = 0; i < count; ++i) {
            sorvane::DebugLog::write(std::string(argv[3]) + " seq=" + std::to_string(i) + " " + padding);
        }
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        sorvane::DebugLog::write(argv[i]);
    }
    return 0;
}
