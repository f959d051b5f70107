/*
 * Implements the messages between a client and the running instance, and the client that sends
 * them. A client call checks the runtime folder, connects to the socket in it, confirms which user
 * is listening, sends one line and reads the answer until it is whole or the deadline passes.
 * Encoders and parsers come in pairs that must change together, since they share prefixes,
 * separators and size limits. No state is kept between calls: each request opens its own
 * connection, and failures come back as a status with a sentence rather than as exceptions of this
 * protocol.
 */
#include "platform/linux/ipc/ToggleProtocol.h"

#include "app/ToggleSource.h"
#include "core/util/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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

// The trailing space belongs to the prefix, so "toggle" alone or "toggles" does not match it.
constexpr std::string_view requestVerb = "toggle ";
constexpr std::string_view rejectionPrefix = "error ";

std::string errorText(int error) {
    return std::generic_category().message(error);
}

std::string octalMode(mode_t mode) {
    std::string text = "0000";
    // Fills the text from its last digit, three bits at a time: mode 0750 writes 0, 5, 7 and 0
    // from right to left and gives "0750". Four digits cover the 12 bits of 07777 that the caller
    // passes.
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
    // A stream socket may take only part of the bytes, so the loop drops what was sent and goes on
    // with the rest. An interrupted call is repeated; other errors leave errno for the caller's
    // message.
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

// The span refers to an array with static storage, so callers may keep it.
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

// Does not check the tag: one that is not accepted is still encoded, and parseRequest reports it
// as unknownSource.
std::string encodeRequest(std::string_view source) {
    std::string request(requestVerb);
    request.append(source);
    request.push_back('\n');
    return request;
}

Request parseRequest(std::string_view line) {
    // The size test makes "toggle " with nothing after it malformed instead of an unknown source
    // with an empty name.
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

// The limit counts input bytes, not output: each byte can grow to four characters, so 32 bytes
// give at most 128 characters plus the three dots. A line feed comes out as \x0a.
std::string sanitized(std::string_view bytes, std::size_t limit) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    const std::string_view shown = bytes.substr(0, limit);
    for (const char c : shown) {
        // Plain char may be signed; without this conversion a byte such as 0xe9 would be negative
        // and its shifted value would index outside hexDigits.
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
    // The temporary folder is shared between users, so the user id keeps their folder names apart.
    return temporary / ("Sorvane-" + std::to_string(::getuid()));
}

std::filesystem::path lockPath(const std::filesystem::path& folder) {
    return folder / lockFileName;
}

std::filesystem::path socketPath(const std::filesystem::path& folder) {
    return folder / socketFileName;
}

// Checks run from existence to type, owner and permissions, and the first that fails decides the
// answer. The mode is corrected only for a folder this call has just made; an existing folder with
// a wrong mode is reported and left as it is.
FolderCheck checkFolder(const std::filesystem::path& folder, bool create) {
    const std::string name = folder.string();
    bool created = false;
    if (create) {
        // Creating first and looking afterwards leaves no gap between a test for existence and the
        // creation. EEXIST is no failure, because whatever is already there goes through the same
        // checks below.
        if (::mkdir(name.c_str(), 0700) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return {FolderCheck::Status::failed,
                    "cannot create the runtime folder " + name + ": " + errorText(errno)};
        }
    }
    struct stat info {};
    // lstat describes a symbolic link itself; stat would follow it, and the link test below could
    // never match.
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
    // A umask of 0277, for example, turns the requested 0700 into 0500, which chmod puts right.
    if (created && (info.st_mode & 07777) != 0700) {
        // The umask shapes a new folder's mode; a fresh folder of ours is made exactly private.
        if (::chmod(name.c_str(), 0700) != 0) {
            return {FolderCheck::Status::failed,
                    "cannot make the runtime folder " + name + " private: " + errorText(errno)};
        }
        // The copy still holds the mode read before chmod, so it is updated for the permission
        // test below.
        info.st_mode = (info.st_mode & ~mode_t{07777}) | 0700;
    }
    // Any bit for group or others is enough: 0750 leaves 050 and is refused. The owner's own bits
    // are not tested.
    if ((info.st_mode & 077) != 0) {
        return {FolderCheck::Status::unsafe, "the runtime folder " + name + " is open to others (mode " +
                                                 octalMode(info.st_mode & 07777) +
                                                 "); make it private with 'chmod 700 " + name + "'"};
    }
    return {FolderCheck::Status::ready, {}};
}

namespace {

/// A checked connection to the instance, or why there is none.
struct Connection {
    // Null means there is no connection and `problem` tells why. With a socket set, `problem`
    // keeps its default status of failed and means nothing, so test the socket first.
    std::unique_ptr<FileDescriptor> socket;
    SendResult problem;
};

/// Connects to the instance listening in `folder`: the folder must pass `checkFolder`, and the
/// process behind the socket must run as this user.
Connection connectToInstance(const std::filesystem::path& folder, std::chrono::milliseconds timeLimit) {
    // The client passes false so that asking never creates the folder; a missing folder simply
    // means no instance is running.
    const FolderCheck check = checkFolder(folder, false);
    if (check.status == FolderCheck::Status::missing) {
        return {nullptr, {SendResult::Status::noInstance, {}}};
    }
    if (check.status != FolderCheck::Status::ready) {
        return {nullptr, failedWith(check.problem)};
    }

    const std::string path = socketPath(folder).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, hence >= rather than >. Linux gives sun_path
    // 108 bytes, so 107 characters is the longest path that fits; the copy below includes the
    // zero.
    if (path.size() >= sizeof(address.sun_path)) {
        return {nullptr, failedWith("the socket path " + path + " is too long for a local socket")};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    Connection connection;
    connection.socket = std::make_unique<FileDescriptor>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = connection.socket->get();
    if (fd < 0) {
        return {nullptr, failedWith("cannot create a local socket: " + errorText(errno))};
    }
    // A connect to a listener whose queue is full waits; the send time limit bounds that wait.
    const auto limitMicros = std::chrono::duration_cast<std::chrono::microseconds>(timeLimit).count();
    // The limit is split into whole seconds and the remaining microseconds: 1500 ms gives 1 and
    // 500000. It stays set on the socket, so it also bounds each blocking send of the request.
    timeval sendLimit{};
    sendLimit.tv_sec = static_cast<time_t>(limitMicros / 1000000);
    sendLimit.tv_usec = static_cast<suseconds_t>(limitMicros % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));

    int connected = -1;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // ENOENT means there is no socket file; ECONNREFUSED means the file exists but nothing
        // listens on it, as when a process ended without removing it. Both count as no instance,
        // not as a failure.
        if (errno == ENOENT || errno == ECONNREFUSED) {
            return {nullptr, {SendResult::Status::noInstance, {}}};
        }
        if (errno == EAGAIN || errno == EINPROGRESS) {
            return {nullptr, failedWith("the running instance did not take the connection in time")};
        }
        return {nullptr, failedWith("cannot connect to " + path + ": " + errorText(errno))};
    }

    // The kernel supplies these credentials, so the peer cannot choose them. The comparison comes
    // before the connection is returned, so no request byte reaches a process of another user.
    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
        return {nullptr, failedWith("cannot read who listens on " + path + ": " + errorText(errno))};
    }
    if (peer.uid != ::geteuid()) {
        return {nullptr, failedWith("the process listening on " + path + " runs as user " +
                                    std::to_string(peer.uid) + ", not as you; nothing was sent")};
    }
    return connection;
}

/// Reads the answer until `complete` says it is whole, the peer closes, `limit` bytes arrived or
/// the deadline passes. nullopt (with `problem` set) when reading failed or took too long.
std::optional<std::string> readAnswer(int fd, std::chrono::steady_clock::time_point deadline,
                                      std::size_t limit, bool (*complete)(std::string_view),
                                      std::string& problem) {
    std::string reply;
    char buffer[1024];
    // The deadline is a fixed point in time, so partial reads and interrupted waits share one time
    // budget instead of each starting a new one.
    while (!complete(reply) && reply.size() < limit) {
        // Rounded up because poll counts whole milliseconds: with 0.4 ms left, rounding down would
        // give 0 and report a timeout too early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            problem = "the running instance did not answer in time";
            return std::nullopt;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            problem = "cannot wait for the answer: " + errorText(errno);
            return std::nullopt;
        }
        // A timeout or an interrupted wait goes back to the top, where the deadline test decides
        // whether to stop.
        if (ready <= 0) {
            continue;
        }
        // The loop condition leaves room for at least one byte, so a result of 0 can only mean
        // that the peer closed. The reply never grows past `limit`.
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, limit - reply.size()), 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            problem = "cannot read the answer: " + errorText(errno);
            return std::nullopt;
        }
        // Closing is not an error here: the caller gets what arrived, perhaps nothing or half a
        // line, and must judge whether it is whole.
        if (got == 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

bool hasLineFeed(std::string_view reply) {
    return reply.find('\n') != std::string_view::npos;
}

/// A whole hotkey report ends in "end\n"; a rejection is one line.
bool hotkeyReportComplete(std::string_view reply) {
    // The line feed before "end" ensures that it is a line of its own; a detail that finishes with
    // the word "end" follows a tab or other text and does not stop the reading early.
    return reply.ends_with("\nend\n") || (reply.starts_with(rejectionPrefix) && hasLineFeed(reply));
}

/// `text` with tabs, line breaks and other control characters turned into spaces.
std::string fieldText(std::string_view text) {
    // Tabs separate fields and line feeds end lines, so either one inside a field would shift the
    // parser. Bytes from 0x80 up are kept, which leaves UTF-8 text intact, unlike in `sanitized`.
    std::string field(text);
    for (char& c : field) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return field;
}

} // namespace

namespace {

/// Sends one request line and reads the one-line answer.
SendResult sendRequest(const std::string& request, const std::filesystem::path& folder,
                       std::chrono::milliseconds timeLimit) {
    // Taken before connecting, so time spent waiting for the connection is subtracted from the
    // time left for the answer.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    Connection connection = connectToInstance(folder, timeLimit);
    if (!connection.socket) {
        return connection.problem;
    }
    const int socket = connection.socket->get();
    if (!sendAll(socket, request)) {
        return failedWith("the running instance closed the connection: " + errorText(errno));
    }

    std::string problem;
    const std::optional<std::string> reply = readAnswer(socket, deadline, maxReplySize, hasLineFeed, problem);
    if (!reply) {
        return failedWith(problem);
    }
    const std::size_t end = reply->find('\n');
    // Without a line feed the peer either closed early or filled the whole limit; an empty reply
    // gets its own message.
    if (end == std::string::npos) {
        return failedWith(reply->empty() ? "the running instance closed the connection without an answer"
                                         : "the running instance gave an unreadable answer");
    }
    // The line keeps its line feed because acceptedReply includes one. Bytes after the first line
    // are ignored.
    const std::string_view line = std::string_view(*reply).substr(0, end + 1);
    if (line == acceptedReply) {
        return {SendResult::Status::delivered, {}};
    }
    if (line.starts_with(rejectionPrefix)) {
        // The final 1 removes the line feed: "error malformed\n" has 16 characters, and 16 - 6 - 1
        // leaves the 9 of "malformed".
        return {SendResult::Status::rejected,
                sanitized(line.substr(rejectionPrefix.size(), line.size() - rejectionPrefix.size() - 1))};
    }
    return failedWith("the running instance gave an unreadable answer");
}

} // namespace

SendResult sendToggle(std::string_view source, const std::filesystem::path& folder,
                      std::chrono::milliseconds timeLimit) {
    return sendRequest(encodeRequest(source), folder, timeLimit);
}

SendResult sendOpenSettings(const std::filesystem::path& folder, std::chrono::milliseconds timeLimit) {
    // The constant has no line feed because the instance compares it with a line already stripped
    // of one, so it is added here.
    return sendRequest(std::string(openSettingsRequest) + "\n", folder, timeLimit);
}

bool isOpenSettingsRequest(std::string_view line) {
    return line == openSettingsRequest;
}

bool isHotkeyReportRequest(std::string_view line) {
    return line == hotkeyReportRequest;
}

std::string encodeHotkeyReport(const std::vector<HotkeyRegistration>& registrations,
                               const std::optional<KeyAccessReport>& keyAccess) {
    // The key access line is short enough to always fit: its detail is cut to a few hundred bytes.
    const std::string keysLine = keyAccess ? "keys " + fieldText(keyAccess->state.substr(0, 32)) + "\t" +
                                                 fieldText(keyAccess->detail.substr(0, 1024)) + "\n"
                                           : std::string();
    // Built before the registrations so that its space can be reserved. The keys line takes at
    // most 5 + 32 + 1 + 1024 + 1 = 1063 bytes and "end\n" another 4, which with "ok\n" leaves at
    // least 7122 of the 8192 for hotkey lines.
    const std::string end = keysLine + "end\n";
    std::string answer(acceptedReply);
    for (const HotkeyRegistration& registration : registrations) {
        const std::string line = "hotkey " + fieldText(registration.name) + "\t" +
                                 std::to_string(registration.status) + "\t" + fieldText(registration.detail) +
                                 "\n";
        // Stops at the first line that does not fit, even if a later one is shorter, so the report
        // is an unbroken start of the list. An answer of exactly the maximum size is allowed, and
        // the client reads up to that same size.
        if (answer.size() + line.size() + end.size() > maxHotkeyReportSize) {
            break;
        }
        answer += line;
    }
    answer += end;
    return answer;
}

HotkeyReportResult parseHotkeyReport(std::string_view answer) {
    HotkeyReportResult result;
    // Clears everything gathered so far, so a broken answer never returns half a list; the reset
    // also puts the status back to failed.
    const auto unreadable = [&result] {
        result = {};
        result.detail = "the running instance gave an unreadable answer";
        return result;
    };
    // A rejection is tested first because it is a single line with neither "ok" nor "end".
    if (answer.starts_with(rejectionPrefix) && hasLineFeed(answer)) {
        const std::string_view reason =
            answer.substr(rejectionPrefix.size(), answer.find('\n') - rejectionPrefix.size());
        result.status = SendResult::Status::rejected;
        result.detail = sanitized(reason);
        return result;
    }
    if (!answer.starts_with(acceptedReply)) {
        return unreadable();
    }
    answer.remove_prefix(acceptedReply.size());
    constexpr std::string_view linePrefix = "hotkey ";
    // Takes one line per pass until "end"; anything after that line is ignored. A line of an
    // unknown kind makes the whole answer unreadable, so a new kind of line must be taught to this
    // parser before an instance sends it.
    while (true) {
        const std::size_t lineEnd = answer.find('\n');
        if (lineEnd == std::string_view::npos) {
            return unreadable(); // cut off before "end"
        }
        const std::string_view line = answer.substr(0, lineEnd);
        answer.remove_prefix(lineEnd + 1);
        if (line == "end") {
            break;
        }
        if (line.starts_with("keys ")) {
            const std::string_view fields = line.substr(5);
            const std::size_t tab = fields.find('\t');
            // The keys line may appear once at most; a second one makes the answer unreadable
            // instead of replacing the first.
            if (tab == std::string_view::npos || result.keyAccess) {
                return unreadable();
            }
            result.keyAccess =
                KeyAccessReport{std::string(fields.substr(0, tab)), std::string(fields.substr(tab + 1))};
            continue;
        }
        if (!line.starts_with(linePrefix)) {
            return unreadable();
        }
        // For "hotkey F19\t0\tgrabbed" the fields are "F19\t0\tgrabbed", with tabs at 3 and 5: the
        // name is the first 3 characters, the status the single character at 4, and the detail
        // everything from 6.
        const std::string_view fields = line.substr(linePrefix.size());
        const std::size_t firstTab = fields.find('\t');
        // Without a first tab the second is npos too, so the one test below covers both.
        const std::size_t secondTab =
            firstTab == std::string_view::npos ? firstTab : fields.find('\t', firstTab + 1);
        if (secondTab == std::string_view::npos) {
            return unreadable();
        }
        // Copied because strtol needs a terminating zero, which a view into the answer does not
        // have.
        const std::string statusText(fields.substr(firstTab + 1, secondTab - firstTab - 1));
        char* parsedEnd = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure.
        errno = 0;
        const long status = std::strtol(statusText.c_str(), &parsedEnd, 10);
        // The end pointer must reach the end of the text, which refuses "12x". Empty text would
        // pass that test and read as 0, the code for registered, so it is refused separately. The
        // range ensures that the cast to int keeps the value.
        if (statusText.empty() || parsedEnd != statusText.c_str() + statusText.size() || errno != 0 ||
            status < -1'000'000 || status > 1'000'000) {
            return unreadable();
        }
        result.registrations.push_back({std::string(fields.substr(0, firstTab)), static_cast<int>(status),
                                        std::string(fields.substr(secondTab + 1))});
    }
    // Set only once "end" was seen. "ok\nend\n" is therefore delivered with no registrations.
    result.status = SendResult::Status::delivered;
    return result;
}

HotkeyReportResult requestHotkeyReport(const std::filesystem::path& folder,
                                       std::chrono::milliseconds timeLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    HotkeyReportResult result;
    Connection connection = connectToInstance(folder, timeLimit);
    if (!connection.socket) {
        // Carries over noInstance as well as failed, so callers can tell a stopped instance from
        // an error. The later failures set only the detail, since the status starts as failed.
        result.status = connection.problem.status;
        result.detail = connection.problem.detail;
        return result;
    }
    const int socket = connection.socket->get();
    std::string request(hotkeyReportRequest);
    request.push_back('\n');
    if (!sendAll(socket, request)) {
        result.detail = "the running instance closed the connection: " + errorText(errno);
        return result;
    }
    std::string problem;
    const std::optional<std::string> answer =
        readAnswer(socket, deadline, maxHotkeyReportSize, hotkeyReportComplete, problem);
    if (!answer) {
        result.detail = problem;
        return result;
    }
    if (answer->empty()) {
        // An instance from before this question closes the connection on an unknown request.
        result.detail = "the running instance closed the connection without an answer";
        return result;
    }
    // An answer cut short by an early close or by the size limit also arrives here, and the parser
    // calls it unreadable because "end" is missing.
    return parseHotkeyReport(*answer);
}

} // namespace sorvane::ToggleProtocol
