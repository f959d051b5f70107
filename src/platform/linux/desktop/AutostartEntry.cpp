/*
 * Turns start at login on and off by writing, deleting and inspecting one desktop-entry file.
 * Enabling rewrites the embedded application entry line by line around the program's path and
 * passes the result to an atomic write; disabling unlinks the file. The enabled check reads the
 * file back with the same line helpers, so writer and reader agree on what a group header and a
 * key are. An object holds just the two paths given at construction, and no file state is cached
 * between calls.
 */
#include "platform/linux/desktop/AutostartEntry.h"

#include "app/DebugLog.h"
#include "app/Paths.h"
#include "core/util/AtomicFile.h"
#include "core/util/RegularFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace sorvane {

namespace embedded {
extern const std::string_view applicationDesktopEntry;
} // namespace embedded

namespace {

constexpr std::string_view mainGroup = "[Desktop Entry]";
constexpr std::string_view autostartKey = "X-GNOME-Autostart-enabled";
// An autostart entry is a few hundred bytes; a larger file is not parsed.
constexpr std::size_t maximumFileBytes = 64 * 1024;

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 could only begin overlong forms and leads above 0xF4 would pass U+10FFFF,
        // so these ranges leave them, and stray continuation bytes, to the rejecting branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text must be refused here, before the loop below
        // indexes past it.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        // The smallest code point that needs this many bytes. E0 80 AF decodes to 0x2F, below
        // 0x800, and is refused as overlong.
        const char32_t smallest = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

/// The escapes of a desktop entry's string values: a backslash is written doubled.
std::string escapeString(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

/// One argument of an Exec key without '%': quoted when it holds a reserved character, with '"',
/// '`', '$' and '\' escaped inside the quotes. The result still needs the string escapes of the
/// value.
std::string quoteExecArgument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    // An empty argument is quoted too, since unquoted it would vanish from the command line.
    const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    if (quote) {
        out.push_back('"');
    }
    for (const char c : argument) {
        // The four escaped characters are all in the reserved set, so an argument holding one of
        // them is always quoted.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    if (quote) {
        out.push_back('"');
    }
    return out;
}

// Carriage returns go as well, so lines of a file with CRLF endings still match group names and
// values. The result is a view into the caller's text.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// while empty lines in between are kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        lines.push_back(text.substr(0, lf));
        // The npos test ends the loop on a last line without a newline; npos + 1 would wrap to 0
        // and yield the same text forever.
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    }
    return lines;
}

// Any line whose first non-blank character is '[' counts, even without a closing bracket; callers
// compare the whole trimmed line to recognise the main group.
bool isGroupHeader(std::string_view line) {
    line = trimBlanks(line);
    return !line.empty() && line.front() == '[';
}

/// The key of a `Key=value` line (locale suffix included), empty for other lines.
std::string_view keyOf(std::string_view line) {
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') {
        return {};
    }
    const std::size_t equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(0, equals));
}

// Cuts at the first '=', so further ones stay in the value: "Exec=a b=c" gives "a b=c".
std::string_view valueOf(std::string_view line) {
    const std::size_t equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(equals + 1));
}

// isEnabled() takes `missing` as off but `failed` as on, so the two must stay apart.
enum class ReadStatus { ok, missing, failed };

struct FileContents {
    ReadStatus status = ReadStatus::missing;
    std::string text;
    std::string error;
};

/// Reads a regular file (through symbolic links); a missing file or one that is not a regular file
/// counts as missing. Only the first bytes of an oversized file are read.
FileContents readFile(const std::filesystem::path& path) {
    using Outcome = RegularFileRead::Outcome;
    RegularFileRead file = readRegularFile(path, maximumFileBytes);
    FileContents result;
    switch (file.outcome) {
    case Outcome::read:
    case Outcome::tooLarge:
        result.status = ReadStatus::ok;
        result.text = std::move(file.text);
        break;
    case Outcome::openFailed:
        // No such file, a path component that is not a folder, or a loop of links all mean there
        // is no entry to open. Other errors, such as denied permission, say nothing about absence
        // and become `failed`.
        result.status = (file.error == ENOENT || file.error == ENOTDIR || file.error == ELOOP)
                            ? ReadStatus::missing
                            : ReadStatus::failed;
        result.error = std::strerror(file.error);
        break;
    case Outcome::notRegular:
        result.status = ReadStatus::missing;
        result.error = "not a regular file";
        break;
    case Outcome::failed:
        result.status = ReadStatus::failed;
        result.error = std::strerror(file.error);
        break;
    }
    return result;
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ec;
    // The regular-file test comes first because folders can pass the X_OK check too. With the
    // error code overload, a path that cannot be examined gives false instead of throwing.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

AutostartEntry::AutostartEntry(std::filesystem::path fileURL, std::filesystem::path executable)
    : fileURL_(std::move(fileURL)), executable_(std::move(executable)) {}

std::filesystem::path AutostartEntry::standardFileURL() {
    // configFolder() is $XDG_CONFIG_HOME/Sorvane; autostart entries live beside it.
    return Paths::configFolder().parent_path() / "autostart" / "sorvane.desktop";
}

std::filesystem::path AutostartEntry::installedExecutable() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return executableFor({});
    }
    // readlink() writes no terminating null, so the string is built from the returned length.
    return executableFor(std::filesystem::path(std::string(path, static_cast<std::size_t>(length))));
}

std::filesystem::path AutostartEntry::executableFor(const std::filesystem::path& fullProgram) {
    if (!fullProgram.empty()) {
        const std::filesystem::path folder = fullProgram.parent_path();
        // The neighbour is tried first. For /usr/libexec/sorvane/sorvane-app the second candidate
        // normalises to /usr/bin/sorvane.
        for (const std::filesystem::path& candidate :
             {folder / "sorvane", (folder / ".." / ".." / "bin" / "sorvane").lexically_normal()}) {
            if (isExecutableFile(candidate)) {
                return candidate;
            }
        }
    }
    return "sorvane";
}

std::string_view AutostartEntry::applicationDesktopEntry() {
    return embedded::applicationDesktopEntry;
}

std::string AutostartEntry::autostartText(std::string_view desktopEntry,
                                          const std::filesystem::path& executable) {
    const std::string& path = executable.native();
    if (path.empty() || !isValidUTF8(path)) {
        throw std::invalid_argument("the program's path is empty or not UTF-8");
    }
    // A line feed in the path would end the Exec line and turn the rest of the path into a line of
    // its own.
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) {
            throw std::invalid_argument("the program's path holds a control character");
        }
    }
    // The Exec form of '%' is "%%", but GLib (and so GNOME's, Xfce's and Cinnamon's sessions)
    // looks for the program under the unexpanded "%%" name and skips the entry: it would show as
    // on and never start.
    if (path.find('%') != std::string::npos) {
        throw std::invalid_argument("the program's path holds '%', which sessions cannot start");
    }
    // Quoting must come before the string escapes, because a reader undoes them in the reverse
    // order. The path /opt/a$b becomes "/opt/a\$b" with its quotes, then "/opt/a\\$b" in the file.
    // TryExec is a plain path rather than a command line, so it gets the string escapes alone.
    const std::string exec = "Exec=" + escapeString(quoteExecArgument(path));
    const std::string tryExec = "TryExec=" + escapeString(path);
    const std::string enabled = std::string(autostartKey) + "=true";

    std::string out;
    const auto append = [&out](std::string_view line) {
        out.append(line);
        out.push_back('\n');
    };
    bool inMainGroup = false;
    bool execWritten = false;
    // Finishes the main group, adding the program lines if the source had no Exec line to replace.
    const auto endMainGroup = [&] {
        if (!execWritten) {
            append(tryExec);
            append(exec);
            execWritten = true;
        }
        append(enabled);
    };
    for (const std::string_view line : splitLines(desktopEntry)) {
        if (isGroupHeader(line)) {
            // This has to run before the new header is appended, or the added lines would land in
            // the next group.
            if (inMainGroup) {
                endMainGroup();
            }
            inMainGroup = trimBlanks(line) == mainGroup;
            append(line);
            continue;
        }
        // Other groups are copied as they are, including any Exec key they hold.
        if (!inMainGroup) {
            append(line);
            continue;
        }
        const std::string_view key = keyOf(line);
        // The first Exec line is replaced in place by the new pair. Later ones match neither
        // branch and are dropped, so the group keeps a single Exec. Comments and blank lines have
        // an empty key and are copied.
        if (key == "Exec" && !execWritten) {
            append(tryExec);
            append(exec);
            execWritten = true;
        } else if (key != "Exec" && key != "TryExec" && key != "Hidden" && key != autostartKey) {
            append(line);
        }
    }
    // A main group that runs to the end of the text has no following header to finish it.
    if (inMainGroup) {
        endMainGroup();
    }
    return out;
}

bool AutostartEntry::isEnabled() const {
    const FileContents file = readFile(fileURL_);
    if (file.status == ReadStatus::missing) {
        return false;
    }
    if (file.status == ReadStatus::failed) {
        return true; // it is there, only not readable by us
    }
    bool inMainGroup = false;
    for (const std::string_view line : splitLines(file.text)) {
        if (isGroupHeader(line)) {
            inMainGroup = trimBlanks(line) == mainGroup;
            continue;
        }
        const std::string_view key = keyOf(line);
        // One switch-off line in the main group decides the answer, whatever follows it. The
        // values are compared exactly, so "True" does not count as "true".
        if (inMainGroup && ((key == "Hidden" && valueOf(line) == "true") ||
                            (key == autostartKey && valueOf(line) == "false"))) {
            return false;
        }
    }
    return true;
}

bool AutostartEntry::setEnabled(bool enabled) {
    // Stays empty on success; both branches report their error through it, so one check below
    // serves them.
    std::string failure;
    if (enabled) {
        try {
            failure =
                writeFileAtomically(fileURL_, autostartText(applicationDesktopEntry(), executable_), 0644);
        } catch (const std::invalid_argument& error) {
            // The text is built before the write is called, so a rejected path leaves an existing
            // entry untouched.
            failure = error.what();
        }
    } else if (::unlink(fileURL_.c_str()) != 0 && errno != ENOENT) {
        failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        DebugLog::write(std::string("autostart ") + (enabled ? "write" : "remove") +
                        " failed path=" + fileURL_.string() + " error=" + failure);
        return false;
    }
    DebugLog::write(std::string("autostart enabled=") + (enabled ? "true" : "false") +
                    " path=" + fileURL_.string() + (enabled ? " exec=" + executable_.string() : ""));
    return true;
}

} // namespace sorvane
