#include "core/util/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sorvane {

namespace {

/// The file a symbolic link at `path` finally leads to; `path` itself when it is no link. Empty,
/// with `failure` said, when the link leads nowhere.
std::filesystem::path linkTarget(const std::filesystem::path& path, std::string& failure) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path; // missing, or not a link: written in place
    }
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) {
        std::error_code ignored;
        failure = path.string() + " is a symbolic link to " +
                  std::filesystem::read_symlink(path, ignored).string() + ", which cannot be followed (" +
                  ec.message() + "); the link is left as it is";
        return {};
    }
    return target;
}

} // namespace

std::string writeFileAtomically(const std::filesystem::path& requested, const std::string& contents,
                                mode_t mode, AtomicFileLink link) {
    std::filesystem::path path = requested;
    if (link == AtomicFileLink::writeThrough) {
        std::string failure;
        path = linkTarget(requested, failure);
        if (path.empty()) {
            return failure;
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        return "cannot create " + path.parent_path().string() + ": " + ec.message();
    }
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return "cannot create a temporary file: " + std::string(std::strerror(errno));
    }
    std::string failure;
    if (::fchmod(fd, mode) != 0) {
        failure = std::strerror(errno);
    }
    std::size_t written = 0;
    while (failure.empty() && written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure = n < 0 ? std::strerror(errno) : "short write";
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (failure.empty() && ::fsync(fd) != 0) {
        failure = std::strerror(errno);
    }
    if (::close(fd) != 0 && failure.empty()) {
        failure = std::strerror(errno);
    }
    if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
    }
    return failure;
}

} // namespace sorvane
