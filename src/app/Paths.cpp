/*
 * Works out where the program keeps its data, settings, runtime and temporary files, and where its
 * documentation lies. Each folder comes from an environment variable when that holds an absolute
 * path, else from a default under the home or temporary folder. Nothing is cached or created: a
 * call reads the environment again, and the folder it names may not exist. The documentation
 * lookup does test the disk, trying a list of candidate folders in order.
 */
#include "app/Paths.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace sorvane::Paths {

namespace {

// An unset, empty or relative value gives the empty path, which callers take as the sign to use
// their default.
std::filesystem::path environmentPath(const char* name) {
    const char* value = std::getenv(name);
    // The XDG rules: a relative path is invalid and must be ignored.
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return {};
}

// Never empty: HOME first, then the user database, then the root, so callers can append to it
// unchecked.
std::filesystem::path homeFolder() {
    if (auto home = environmentPath("HOME"); !home.empty()) {
        return home;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

/// The folders that may hold the documentation: the installed one, found from the running
/// program's own place (PREFIX/libexec/sorvane/sorvane-app, PREFIX/bin/sorvane), then the source
/// tree of a build.
std::vector<std::filesystem::path> documentationFolders() {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Climbs from the program's folder only through the names listed below. For
        // /usr/libexec/sorvane/sorvane-app it tries /usr/libexec/sorvane, /usr/libexec and then
        // /usr, where share/doc/sorvane matches. Had it not, "usr" is not a listed name and the
        // climb ends. The root itself is not tried.
        for (std::filesystem::path folder = program.parent_path(); folder.has_relative_path();
             folder = folder.parent_path()) {
            const std::filesystem::path candidate = folder / "share" / "doc" / "sorvane";
            if (std::filesystem::is_directory(candidate, error)) {
                folders.push_back(candidate);
                break;
            }
            if (folder.filename() != "libexec" && folder.filename() != "sorvane" &&
                folder.filename() != "bin") {
                break;
            }
        }
    }
#ifdef SORVANE_SOURCE_DIR
    folders.emplace_back(SORVANE_SOURCE_DIR "/docs");
    folders.emplace_back(SORVANE_SOURCE_DIR);
#endif
    return folders;
}

std::string fileURL(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char ch : path.string()) {
        // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes. Encoding goes byte by byte: a space, 0x20, becomes "%20".
        const auto byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte) || std::strchr("/-._~", ch) != nullptr) {
            url += ch;
        } else {
            url += '%';
            url += hex[byte >> 4];
            url += hex[byte & 0xF];
        }
    }
    return url;
}

} // namespace

std::filesystem::path setupGuide() {
    std::error_code error;
    for (const std::filesystem::path& folder : documentationFolders()) {
        if (std::filesystem::is_regular_file(folder / "setup-ja.md", error)) {
            return folder / "setup-ja.md";
        }
    }
    return {};
}

// Never empty. Every folder is searched for the guide before a README is considered, so a guide in
// a later folder wins over a README in an earlier one.
std::string setupGuideURL() {
    if (const std::filesystem::path guide = setupGuide(); !guide.empty()) {
        return fileURL(guide);
    }
    std::error_code error;
    const std::vector<std::filesystem::path> folders = documentationFolders();
    for (const std::filesystem::path& folder : folders) {
        if (std::filesystem::is_regular_file(folder / "README.md", error)) {
            return fileURL(folder / "README.md");
        }
    }
    return fileURL(folders.empty() ? std::filesystem::path("/usr/share/doc/sorvane") : folders.front());
}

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
    // The user id keeps the folders of users who share one temporary folder apart.
    return temporaryFolder() / ("Sorvane-" + std::to_string(getuid()));
}

} // namespace sorvane::Paths
