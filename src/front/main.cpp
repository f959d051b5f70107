// The `sorvane` that users run. Loading the full program (Qt, FFmpeg, libcurl, ICU and what they
// pull in) costs about a tenth of a second before main(); `sorvane toggle`, bound to a desktop
// shortcut, must be answered in a few milliseconds. So this front links only libc, libstdc++ and
// the toggle protocol: it runs `toggle` (and `settings`) itself and hands every other command line,
// unchanged, to the full program with execv().
//
// The full program is `sorvane-app`, next to this executable (the build folder) or in
// ../libexec/sorvane/ relative to it (the installed layout).

#include "cli/Commands.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* fullProgramName = "sorvane-app";

/// The folder of this executable, from /proc/self/exe (symbolic links resolved); empty when unknown.
std::string ownFolder() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return {};
    }
    const std::string_view self(path, static_cast<std::size_t>(length));
    const std::size_t slash = self.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(self.substr(0, slash + 1));
}

int runFullProgram(int argc, char** argv) {
    const std::string folder = ownFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "sorvane: cannot find out where this program is (/proc/self/exe): %s\n",
                     std::strerror(errno));
        return sorvane::cli::exitFailure;
    }
    char fallbackName[] = "sorvane";
    char* fallbackArgv[] = {fallbackName, nullptr};
    char** arguments = argc > 0 ? argv : fallbackArgv;

    const std::string candidates[] = {
        folder + fullProgramName,
        folder + "../libexec/sorvane/" + fullProgramName,
    };
    for (const std::string& candidate : candidates) {
        ::execv(candidate.c_str(), arguments);
        if (errno != ENOENT) {
            std::fprintf(stderr, "sorvane: cannot start %s: %s\n", candidate.c_str(), std::strerror(errno));
            return sorvane::cli::exitFailure;
        }
    }
    std::fprintf(stderr,
                 "sorvane: the full program is missing: neither %s nor %s exists; reinstall Sorvane\n",
                 candidates[0].c_str(), candidates[1].c_str());
    return sorvane::cli::exitFailure;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "toggle") {
        return sorvane::cli::toggleCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (argc >= 2 && std::string_view(argv[1]) == "settings") {
        // Only a request to the running instance, like toggle.
        return sorvane::cli::settingsCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    return runFullProgram(argc, argv);
}
