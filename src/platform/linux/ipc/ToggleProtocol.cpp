#include "platform/linux/ipc/ToggleProtocol.h"

#include "app/ToggleSource.h"
#include "core/util/FileDescriptor.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace sorvane::ToggleProtocol {

namespace {

constexpr std::array<std::string_view, 6> acceptedSourceList = {
    ToggleSource::carbonHotkey, ToggleSource::f19Hotkey,        ToggleSource::enterStop,
    ToggleSource::fnLongPress,  ToggleSource::directFnEventTap, ToggleSource::menu,
};

constexpr std::string_view requestVerb = "toggle ";
constexpr std::string_view rejectionPrefix = "error ";

std::string errorText(int error) {
    return std::generic_category().message(error);
}

std::string octalMode(mode_t mode) {
    std::string text = "0000";
    for (int digit = 3; digit >= 0; --digit) {
        text[static_cast<std::size_t>(digit)] = static_cast<char>('0' + (mode & 07));
        mode >>= 3;
    }
    return text;
}

SendResult failedWith(std::string detail) {
    return {SendResult::Status::failed, std::move(detail)};
}

/// Sends all of `bytes`; false with errno set on failure. Never raises SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace

std::span<const std::string_view> acceptedSources() {
    return acceptedSourceList;
}

bool isAcceptedSource(std::string_view source) {
    for (const std::string_view accepted : acceptedSourceList) {
        if (source == accepted) {
            return true;
        }
    }
    return false;
}

std::string encodeRequest(std::string_view source) {
    std::string request(requestVerb);
    request.append(source);
    request.push_back('\n');
    return request;
}

Request parseRequest(std::string_view line) {
    if (!line.starts_with(requestVerb) || line.size() == requestVerb.size()) {
        return {Request::Status::malformed, {}};
    }
    const std::string_view source = line.substr(requestVerb.size());
    if (!isAcceptedSource(source)) {
        return {Request::Status::unknownSource, {}};
    }
    return {Request::Status::accepted, std::string(source)};
}

std::string encodeRejection(std::string_view reason) {
    std::string reply(rejectionPrefix);
    reply.append(reason);
    reply.push_back('\n');
    return reply;
}

std::string sanitized(std::string_view bytes, std::size_t limit) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    const std::string_view shown = bytes.substr(0, limit);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            text.push_back(c);
        } else {
            text += "\\x";
            text.push_back(hexDigits[byte >> 4]);
            text.push_back(hexDigits[byte & 0x0f]);
        }
    }
    if (bytes.size() > shown.size()) {
        text += "...";
    }
    return text;
}

std::filesystem::path runtimeFolder() {
    // The XDG rules: a relative path is invalid and must be ignored.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "Sorvane";
    }
    std::filesystem::path temporary = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
        temporary = tmp;
    }
    return temporary / ("Sorvane-" + std::to_string(::getuid()));
}

std::filesystem::path lockPath(const std::filesystem::path& folder) {
    return folder / lockFileName;
}

std::filesystem::path socketPath(const std::filesystem::path& folder) {
    return folder / socketFileName;
}

FolderCheck checkFolder(const std::filesystem::path& folder, bool create) {
    const std::string name = folder.string();
    bool created = false;
    if (create) {
        if (::mkdir(name.c_str(), 0700) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return {FolderCheck::Status::failed,
                    "cannot create the runtime folder " + name + ": " + errorText(errno)};
        }
    }
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return {FolderCheck::Status::missing, "the runtime folder " + name + " does not exist"};
        }
        return {FolderCheck::Status::failed,
                "cannot inspect the runtime folder " + name + ": " + errorText(errno)};
    }
    if (S_ISLNK(info.st_mode)) {
        return {FolderCheck::Status::unsafe,
                "the runtime folder " + name +
                    " is a symbolic link; remove it (Sorvane makes its own folder)"};
    }
    if (!S_ISDIR(info.st_mode)) {
        return {FolderCheck::Status::unsafe, "the runtime folder " + name + " is not a folder; remove it"};
    }
    if (info.st_uid != ::geteuid()) {
        return {FolderCheck::Status::unsafe,
                "the runtime folder " + name + " belongs to user " + std::to_string(info.st_uid) +
                    ", not to you (user " + std::to_string(::geteuid()) +
                    "); someone else may have made it: remove it, or set XDG_RUNTIME_DIR"};
    }
    if (created && (info.st_mode & 07777) != 0700) {
        // The umask shapes a new folder's mode; a fresh folder of ours is made exactly private.
        if (::chmod(name.c_str(), 0700) != 0) {
            return {FolderCheck::Status::failed,
                    "cannot make the runtime folder " + name + " private: " + errorText(errno)};
        }
        info.st_mode = (info.st_mode & ~mode_t{07777}) | 0700;
    }
    if ((info.st_mode & 077) != 0) {
        return {FolderCheck::Status::unsafe, "the runtime folder " + name + " is open to others (mode " +
                                                 octalMode(info.st_mode & 07777) +
                                                 "); make it private with 'chmod 700 " + name + "'"};
    }
    return {FolderCheck::Status::ready, {}};
}

SendResult sendToggle(std::string_view source, const std::filesystem::path& folder,
                      std::chrono::milliseconds timeLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    const FolderCheck check = checkFolder(folder, false);
    if (check.status == FolderCheck::Status::missing) {
        return {SendResult::Status::noInstance, {}};
    }
    if (check.status != FolderCheck::Status::ready) {
        return failedWith(check.problem);
    }

    const std::string path = socketPath(folder).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return failedWith("the socket path " + path + " is too long for a local socket");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return failedWith("cannot create a local socket: " + errorText(errno));
    }
    // A connect to a listener whose queue is full waits; the send time limit bounds that wait.
    const auto limitMicros = std::chrono::duration_cast<std::chrono::microseconds>(timeLimit).count();
    timeval sendLimit{};
    sendLimit.tv_sec = static_cast<time_t>(limitMicros / 1000000);
    sendLimit.tv_usec = static_cast<suseconds_t>(limitMicros % 1000000);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));

    int connected = -1;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) {
            return {SendResult::Status::noInstance, {}};
        }
        if (errno == EAGAIN || errno == EINPROGRESS) {
            return failedWith("the running instance did not take the connection in time");
        }
        return failedWith("cannot connect to " + path + ": " + errorText(errno));
    }

    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
        return failedWith("cannot read who listens on " + path + ": " + errorText(errno));
    }
    if (peer.uid != ::geteuid()) {
        return failedWith("the process listening on " + path + " runs as user " + std::to_string(peer.uid) +
                          ", not as you; nothing was sent");
    }

    if (!sendAll(socket.get(), encodeRequest(source))) {
        return failedWith("the running instance closed the connection: " + errorText(errno));
    }

    std::string reply;
    char buffer[maxReplySize];
    while (reply.find('\n') == std::string::npos && reply.size() < maxReplySize) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return failedWith("the running instance did not answer in time");
        }
        pollfd wait{socket.get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return failedWith("cannot wait for the answer: " + errorText(errno));
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = ::recv(socket.get(), buffer, maxReplySize - reply.size(), 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return failedWith("cannot read the answer: " + errorText(errno));
        }
        if (got == 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
    }

    const std::size_t end = reply.find('\n');
    if (end == std::string::npos) {
        return failedWith(reply.empty() ? "the running instance closed the connection without an answer"
                                        : "the running instance gave an unreadable answer");
    }
    const std::string_view line = std::string_view(reply).substr(0, end + 1);
    if (line == acceptedReply) {
        return {SendResult::Status::delivered, {}};
    }
    if (line.starts_with(rejectionPrefix)) {
        return {SendResult::Status::rejected,
                sanitized(line.substr(rejectionPrefix.size(), line.size() - rejectionPrefix.size() - 1))};
    }
    return failedWith("the running instance gave an unreadable answer");
}

} // namespace sorvane::ToggleProtocol
