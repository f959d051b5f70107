/*
 * Keeps settings as `key=value` lines in a text file that the user may also edit by hand. Reads
 * parse the file afresh and lay the changes not yet on disk over it; writes go through apply,
 * which queues the change, merges the whole queue into the current lines and replaces the file in
 * one step. Comments, section headers and unknown lines survive a write. The queue is emptied only
 * once the disk agrees with it, so after a failed write this object still returns the new value
 * and the next change tries again. One mutex guards both the queue and the read-merge-write
 * sequence.
 */
#include "platform/linux/settings/IniSettingsFile.h"

#include "app/DebugLog.h"
#include "app/Paths.h"
#include "core/util/AtomicFile.h"
#include "core/util/RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace sorvane {

namespace {

// A settings file is a few lines; a larger one is not read and never rewritten.
constexpr std::size_t maximumFileBytes = 1024 * 1024;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Carriage returns are trimmed as well, so a file with CRLF line ends gives the same keys and
// values. The result points into the argument and copies nothing.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Both views point into the line that was parsed, so an Entry must not be used once that line is
// moved or destroyed.
struct Entry {
    std::string_view key;
    std::string_view rawValue;
};

/// The key and raw value of a `key=value` line; nullopt for blank, comment, section and other lines.
std::optional<Entry> parseEntry(std::string_view line) {
    line = trimBlanks(line);
    // Section headers are skipped like comments, so keys form one flat space: the same key under
    // two sections is one setting.
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') {
        return std::nullopt;
    }
    // The first equals sign splits the line and later ones belong to the value: `a = b=c` gives
    // key `a` and raw value `b=c`.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view key = trimBlanks(line.substr(0, equals));
    if (key.empty()) {
        return std::nullopt;
    }
    return Entry{key, trimBlanks(line.substr(equals + 1))};
}

// Returns -1 for anything that is not a hex digit, which decodeValue tests before it uses the
// number.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes encodeValue. Escapes count only inside a quoted value, so a hand-written `C:\new` without
// quotes keeps its backslash and its `n`.
std::string decodeValue(std::string_view raw) {
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
        return std::string(raw);
    }
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        // A backslash at the very end has nothing to escape and is kept as a plain character; the
        // test also keeps the read of inner[i + 1] in range.
        if (c != '\\' || i + 1 == inner.size()) {
            out.push_back(c);
            continue;
        }
        const char next = inner[i + 1];
        switch (next) {
        case '\\':
            out.push_back('\\');
            ++i;
            break;
        case '"':
            out.push_back('"');
            ++i;
            break;
        case 'n':
            out.push_back('\n');
            ++i;
            break;
        case 'r':
            out.push_back('\r');
            ++i;
            break;
        case 't':
            out.push_back('\t');
            ++i;
            break;
        case 'x':
            // The second digit is at i + 3, so that index must exist. `\x41` gives 4 * 16 + 1 =
            // 65, the letter A; adding 3 here and 1 in the loop header steps over all four
            // characters.
            if (i + 3 < inner.size() && hexDigit(inner[i + 2]) >= 0 && hexDigit(inner[i + 3]) >= 0) {
                out.push_back(static_cast<char>(hexDigit(inner[i + 2]) * 16 + hexDigit(inner[i + 3])));
                i += 3;
                break;
            }
            // Without two hex digits only the backslash is written here; the `x` follows in the
            // next pass as an ordinary character.
            out.push_back(c);
            break;
        default:
            out.push_back(c);
            break; // an unknown escape stays as written
        }
    }
    return out;
}

} // namespace

// Writes a value plainly unless reading it back would alter it. A backslash alone needs no quotes,
// because decodeValue leaves unquoted text untouched.
std::string IniSettingsFile::encodeValue(const std::string& value) {
    // Blanks at the ends would be trimmed by parseEntry, and a leading quote could make the value
    // look encoded: `"a"` written as it is would come back as `a`.
    bool quote = !value.empty() && (isBlank(value.front()) || isBlank(value.back()) || value.front() == '"');
    // The unsigned type matters: with a signed char the bytes of UTF-8 text from 0x80 up would be
    // negative and pass for control characters.
    for (const unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) {
            quote = true;
        }
    }
    if (!quote) {
        return value;
    }
    std::string out = "\"";
    for (const unsigned char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                // Room for the backslash, the `x`, two digits and the terminating zero: the byte
                // 0x1B becomes `\x1B`.
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// Rejects keys that parseEntry could not give back unchanged. An equals sign would move the split,
// a line break would start another line, outer blanks would be trimmed, and a leading `#`, `;` or
// `[` would turn the entry into a skipped line.
void requireValidKey(const std::string& key) {
    const bool valid = !key.empty() && key.find_first_of("=\r\n") == std::string::npos &&
                       !isBlank(key.front()) && !isBlank(key.back()) && key.front() != '#' &&
                       key.front() != ';' && key.front() != '[';
    if (!valid) {
        throw std::invalid_argument("not a valid settings key: \"" + key + "\"");
    }
}

// Missing and failed are kept apart because apply may create a file that is not there but must not
// replace one it could not read.
enum class ReadStatus { ok, missing, failed };

struct FileContents {
    ReadStatus status = ReadStatus::missing;
    std::string text;
    std::string error;
    mode_t mode = 0;
};

FileContents readFile(const std::filesystem::path& path) {
    using Outcome = RegularFileRead::Outcome;
    RegularFileRead file = readRegularFile(path, maximumFileBytes);
    FileContents result;
    result.mode = file.mode;
    switch (file.outcome) {
    case Outcome::read:
        result.status = ReadStatus::ok;
        result.text = std::move(file.text);
        // A byte-order mark, as some editors write, is not part of the first key.
        if (result.text.rfind("\xEF\xBB\xBF", 0) == 0) {
            // The mark is gone from the text that apply compares and writes, so the file loses it
            // at the next real rewrite.
            result.text.erase(0, 3);
        }
        break;
    case Outcome::openFailed:
        // Only ENOENT counts as missing; another error, such as denied permission, means a file
        // may exist and blocks the write.
        result.status = file.error == ENOENT ? ReadStatus::missing : ReadStatus::failed;
        result.error = std::strerror(file.error);
        break;
    case Outcome::notRegular:
        result.status = ReadStatus::failed;
        result.error = "not a regular file";
        break;
    case Outcome::tooLarge:
        result.status = ReadStatus::failed;
        result.error = "the file is larger than 1 MiB";
        break;
    case Outcome::failed:
        result.status = ReadStatus::failed;
        result.error = std::strerror(file.error);
        break;
    }
    return result;
}

// A final line feed does not add an empty line: `a\nb\n` and `a\nb` both give two lines. The views
// point into the text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        lines.push_back(text.substr(0, lf));
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    }
    return lines;
}

} // namespace

IniSettingsFile::IniSettingsFile(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

std::filesystem::path IniSettingsFile::standardFileURL() {
    return Paths::configFolder() / "settings.ini";
}

std::map<std::string, std::string> IniSettingsFile::parse(std::string_view text) {
    std::map<std::string, std::string> values;
    for (const std::string_view line : splitLines(text)) {
        if (const std::optional<Entry> entry = parseEntry(line)) {
            values[std::string(entry->key)] = decodeValue(entry->rawValue); // a later line wins
        }
    }
    return values;
}

// Expects the caller to hold mutex_, since it reads unsaved_. A missing or unreadable file counts
// as empty, and the pending changes still apply.
std::map<std::string, std::string> IniSettingsFile::readValues() const {
    std::map<std::string, std::string> values;
    const FileContents file = readFile(fileURL_);
    if (file.status == ReadStatus::ok) {
        values = parse(file.text);
    }
    // An entry without a value is a pending removal, so it hides the key even while the file still
    // has it.
    for (const auto& [key, change] : unsaved_) {
        if (change) {
            values[key] = *change;
        } else {
            values.erase(key);
        }
    }
    return values;
}

// Accepts only `true` and `false`, in any ASCII case. Other text, such as `1` or `yes`, gives
// nullopt, the same as an absent key.
std::optional<bool> IniSettingsFile::boolValue(const std::string& key) const {
    const std::optional<std::string> value = stringValue(key);
    if (!value) {
        return std::nullopt;
    }
    std::string lower = *value;
    for (char& c : lower) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (lower == "true") {
        return true;
    }
    if (lower == "false") {
        return false;
    }
    return std::nullopt;
}

// Reads the file on each call, so an edit made outside the program shows at the next lookup.
std::optional<std::string> IniSettingsFile::stringValue(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    std::map<std::string, std::string> values = readValues();
    const auto it = values.find(key);
    if (it == values.end()) {
        return std::nullopt;
    }
    return std::move(it->second);
}

void IniSettingsFile::setBool(const std::string& key, bool value) {
    setString(key, value ? "true" : "false");
}

void IniSettingsFile::setString(const std::string& key, const std::string& value) {
    // Runs before apply so that a bad key throws without entering unsaved_, where it would be
    // retried with each later write.
    requireValidKey(key);
    apply(key, value);
}

void IniSettingsFile::remove(const std::string& key) {
    requireValidKey(key);
    apply(key, std::nullopt);
}

// The lock covers reading, merging and writing, so two threads cannot each start from the same old
// contents and lose the other's change.
void IniSettingsFile::apply(const std::string& key, Change change) {
    const std::lock_guard lock(mutex_);
    // Queued before any file access, so the change is kept on each failure path below; a newer
    // change to the same key replaces the pending one.
    unsaved_[key] = std::move(change);

    // Read through a symbolic link (from a dotfile manager, say), as the write goes.
    const FileContents file = readFile(fileURL_);
    if (file.status == ReadStatus::failed) {
        // Rewriting a file that could not be read would lose its contents.
        DebugLog::write("settings write failed path=" + fileURL_.string() +
                        " error=cannot read the file: " + file.error);
        return;
    }
    std::vector<std::string> lines;
    for (const std::string_view line : splitLines(file.text)) {
        lines.emplace_back(line);
    }
    // Goes through the whole queue, including changes left by earlier failures. With lines `a=1`,
    // `b=2`, `a=3` and `a` set to 9, the result is `a=9`, `b=2`; removing `a` leaves only `b=2`.
    for (const auto& [changedKey, changedValue] : unsaved_) {
        bool placed = false;
        std::vector<std::string> rewritten;
        rewritten.reserve(lines.size() + 1);
        for (std::string& line : lines) {
            const std::optional<Entry> entry = parseEntry(line);
            if (!entry || entry->key != changedKey) {
                // The move comes after the comparison, because entry->key points into this line.
                rewritten.push_back(std::move(line));
                continue;
            }
            // The first line of the key takes the new value; later duplicates go.
            if (changedValue && !placed) {
                rewritten.push_back(changedKey + "=" + encodeValue(*changedValue));
            }
            placed = true;
        }
        // The key had no line yet, so it goes at the end of the file; a removal has nothing to
        // add.
        if (changedValue && !placed) {
            rewritten.push_back(changedKey + "=" + encodeValue(*changedValue));
        }
        lines = std::move(rewritten);
    }
    std::string contents;
    for (const std::string& line : lines) {
        contents += line;
        contents.push_back('\n');
    }
    // The comparison includes line ends, so a file without a final line feed is rewritten even if
    // its values are the same. The second case keeps the removal of a key from creating an empty
    // file.
    if ((file.status == ReadStatus::ok && contents == file.text) ||
        (file.status == ReadStatus::missing && contents.empty())) {
        unsaved_.clear(); // nothing to change on disk
        return;
    }
    // The file holds the portal's restore token: a new one is the user's alone; one the user made
    // keeps the mode they gave it. A link stays a link: its target is rewritten.
    const mode_t mode = file.status == ReadStatus::ok ? file.mode : 0600;
    const std::string failure = writeFileAtomically(fileURL_, contents, mode, AtomicFileLink::writeThrough);
    // Returning without clearing unsaved_ keeps the change visible to readers and has the next
    // call to apply write it again.
    if (!failure.empty()) {
        DebugLog::write("settings write failed path=" + fileURL_.string() + " error=" + failure);
        return;
    }
    unsaved_.clear();
}

} // namespace sorvane
