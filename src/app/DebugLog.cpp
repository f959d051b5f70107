/*
 * Turns each message into one escaped, timestamped line and appends it to a file that is opened
 * and closed again for that line. A write takes the shared mutex, hands the raw message to the
 * observer, and only then, if file output is on, builds and appends the line. The mutex, the
 * switch and the observer are function-local statics, made on first use, so logging also works
 * while other files' static objects are being built. Both setters take the same mutex, so a change
 * cannot land in the middle of a write.
 */
#include "app/DebugLog.h"

#include "app/Paths.h"
#include "core/util/Text.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>

namespace sorvane {

namespace {

std::mutex& writeMutex() {
    static std::mutex m;
    return m;
}

bool& fileOutputEnabled() {
    static bool enabled = true;
    return enabled;
}

DebugLog::Observer& observer() {
    static DebugLog::Observer o;
    return o;
}

// gmtime_r fills the caller's struct instead of a static one shared by the process. A four-digit
// year gives 20 characters, well within the buffer.
std::string timestampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, n);
}

// High half first: byte 0x1B becomes \x1B.
void appendEscapedByte(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.append("\\x");
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

/// Code points that some readers take for a line break or a terminal command: C1 controls
/// (with NEL, U+0085) and the line and paragraph separators.
bool isEscapedCodePoint(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

} // namespace

std::string DebugLog::escapedMessage(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t pos = 0;
    while (pos < message.size()) {
        const auto byte = static_cast<unsigned char>(message[pos]);
        if (byte < 0x80) {
            ++pos;
            switch (byte) {
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            // Doubled, so that a backslash in the message cannot be mistaken for the start of an
            // escape made here.
            case '\\':
                out.append("\\\\");
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    appendEscapedByte(out, byte);
                } else {
                    out.push_back(static_cast<char>(byte));
                }
            }
            continue;
        }
        const std::size_t start = pos;
        const char32_t c = text::decodeUTF8(message, pos);
        // A real U+FFFD in the message takes three bytes and is copied as it is; the same value
        // after a shorter step marks a bad byte.
        if (c == 0xFFFD && pos - start != 3) {
            appendEscapedByte(out, byte); // not UTF-8: decodeUTF8 moved on by this one byte
        } else if (isEscapedCodePoint(c)) {
            out.append(text::format("\\u{%04X}", static_cast<unsigned>(c)));
        } else {
            out.append(message.substr(start, pos - start));
        }
    }
    return out;
}

const std::filesystem::path& DebugLog::fileURL() {
    static const std::filesystem::path url = [] {
        const std::filesystem::path folder = Paths::applicationDataFolder();
        std::error_code ignored;
        // If this fails, the open() in write() fails too and the message is left out of the file.
        std::filesystem::create_directories(folder, ignored);
        return folder / "debug.log";
    }();
    return url;
}

void DebugLog::write(std::string_view message) {
    std::lock_guard lock(writeMutex());
    // The observer runs before the switch is tested and gets the unescaped text. The mutex is not
    // recursive, so logging from inside it would deadlock.
    if (observer()) {
        observer()(message);
    }
    if (!fileOutputEnabled()) {
        return;
    }
    // The time is taken under the lock, so the lines of the file are in time order.
    std::string line = timestampNow();
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    line.append(escapedMessage(message));
    line.push_back('\n');

    // One append-mode write() per line: within this process the mutex orders the lines, and
    // between processes O_APPEND keeps each line whole.
    const int fd = ::open(fileURL().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return;
    }
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The rest of the line is given up on an error; a short write instead goes round again
        // from `written`.
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void DebugLog::setFileOutputEnabled(bool enabled) {
    std::lock_guard lock(writeMutex());
    fileOutputEnabled() = enabled;
}

void DebugLog::setObserver(Observer o) {
    std::lock_guard lock(writeMutex());
    observer() = std::move(o);
}

} // namespace sorvane
