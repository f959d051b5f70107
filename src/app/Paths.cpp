/*
 * Works out the program's folders from the environment, with fallbacks for unset or unusable
 * variables. The paths are computed anew on each call, and no folder is created here.
 */
#include "app/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sorvane::Paths {

namespace {

std::filesystem::path environmentPath(const char* name) {
    const char* value = std::getenv(name);
    // The XDG rules: a relative path is invalid and must be ignored.
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return {};
}

std::filesystem::path homeFolder() {
    // HOME goes through the same absolute-path test; after it come the user database and finally
    // the root, so the result is never empty.
    if (auto home = environmentPath("HOME"); !home.empty()) {
        return home;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

} // namespace

std::filesystem::path applicationDataFolder() {
    auto base = environmentPath("XDG_DATA_HOME");
    if (base.empty()) {
        base = homeFolder() / ".local" / "share";
    }
    return base / "Sorvane";
}

std::filesystem::path configFolder() {
    auto base = environmentPath("XDG_CONFIG_HOME");
    if (base.empty()) {
        base = homeFolder() / ".config";
    }
    return base / "Sorvane";
}

std::filesystem::path temporaryFolder() {
    if (auto tmp = environmentPath("TMPDIR"); !tmp.empty()) {
        return tmp;
    }
    return "/tmp";
}

std::filesystem::path runtimeFolder() {
    if (auto run = environmentPath("XDG_RUNTIME_DIR"); !run.empty()) {
        return run / "Sorvane";
    }
    // The temporary folder may be shared between users, so the user id keeps their folders apart:
    // /tmp/Sorvane-1000 for id 1000.
    return temporaryFolder() / ("Sorvane-" + std::to_string(getuid()));
}

} // namespace sorvane::Paths
