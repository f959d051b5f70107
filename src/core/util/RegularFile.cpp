/*
 * Reads a whole file into memory up to a limit and reports how that ended, checking the kind of
 * file on the open descriptor before it reads any content.
 */
#include "core/util/RegularFile.h"

#include "core/util/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace sorvane {

RegularFileRead readRegularFile(const std::filesystem::path& path, std::size_t maximumBytes) {
    using Outcome = RegularFileRead::Outcome;
    RegularFileRead result;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // can refuse it.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        result.outcome = Outcome::openFailed;
        result.error = errno;
        return result;
    }
    struct stat info {};
    // Asking the descriptor and not the path makes the answer apply to the very file being read.
    if (::fstat(file.get(), &info) != 0) {
        result.outcome = Outcome::failed;
        result.error = errno;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.outcome = Outcome::notRegular;
        return result;
    }
    result.mode = info.st_mode & 07777;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.outcome = Outcome::failed;
            result.error = errno;
            return result;
        }
        if (n == 0) {
            break;
        }
        // The text never grows past the limit, so this cannot wrap around. With a limit of 10, a
        // file of 10 bytes reaches the end and succeeds, while one of 11 keeps 10 and is too
        // large.
        const std::size_t room = maximumBytes - result.text.size();
        if (static_cast<std::size_t>(n) > room) {
            result.text.append(buffer, room);
            result.outcome = Outcome::tooLarge;
            return result;
        }
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
    result.outcome = Outcome::read;
    return result;
}

} // namespace sorvane
