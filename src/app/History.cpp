#include "app/History.h"

#include "app/DebugLog.h"
#include "app/Paths.h"
#include "core/audio/UploadFormat.h"
#include "core/util/AtomicFile.h"
#include "core/util/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sorvane {

namespace fs = std::filesystem;

namespace {

struct OutcomeName {
    HistoryOutcome outcome;
    std::string_view raw;
};

// These names are stored in the index. If one is changed, lines already written with it no longer
// parse and drop out of the history.
constexpr OutcomeName outcomeNames[] = {
    {HistoryOutcome::pasted, "pasted"},
    {HistoryOutcome::leftOnClipboard, "left-on-clipboard"},
    {HistoryOutcome::failed, "failed"},
    {HistoryOutcome::droppedAsSilence, "dropped-silence"},
    {HistoryOutcome::droppedAsHallucination, "dropped-hallucination"},
    {HistoryOutcome::cancelled, "cancelled"},
};

constexpr const char* lockFileName = "history.lock";
/// What a reader reads of the index at most: its newest part. An index of maximumLimit entries
/// stays well inside it; a writer reads the whole file whatever its size.
constexpr std::size_t maximumIndexBytes = 64 * 1024 * 1024;
/// A line longer than this is corrupt: no entry holds 64 MiB of text.
constexpr std::size_t maximumLineBytes = maximumIndexBytes;

// Call it straight after the failing call, before anything else can change errno.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void preparePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    // The history holds the user's words and voice: the folder is theirs alone, even when it was
    // made by hand with a wider mode.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// Flushing a file does not make its name in the folder durable; that takes a flush of the folder
// itself.
void syncFolder(const fs::path& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get()); // best effort: the entry itself was already flushed
    }
}

/// Held while the history is written.
class WriterLock {
public:
    // Waits until any other holder is done. Each lock opens the file anew, so it also excludes
    // other threads of this process, and a method holding it must not call append(), which would
    // wait for it forever. The kernel drops the lock when the descriptor closes, even after a
    // crash.
    explicit WriterLock(const fs::path& folder)
        : fd_(::open((folder / lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_.get() < 0) {
            throwErrno("cannot open the history lock");
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throwErrno("cannot lock the history");
            }
        }
    }

private:
    FileDescriptor fd_;
};

/// The size of the open index, which must be a regular file (a FIFO put in its place is never
/// waited on: the index is opened without blocking).
off_t indexSize(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throwErrno("cannot read the history");
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot read the history: the index is not a regular file");
    }
    return status.st_size;
}

/// Up to `length` bytes from `offset` (fewer at the end of the file).
std::string readAt(int fd, off_t offset, std::size_t length) {
    std::string text(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, text.data() + got, length - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throwErrno("cannot read the history");
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

/// Corrupt lines met in one read of the index.
struct SkippedLines {
    std::size_t count = 0;
    std::size_t firstLine = 0; ///< counted from 1; 0 when the read did not start at the file's start
    std::string firstProblem;

    void add(std::size_t line, const std::string& problem) {
        if (count++ == 0) {
            firstLine = line;
            firstProblem = problem;
        }
    }
};

/// Logs the corrupt lines of a read, once for each state of the file: readers run at every look
/// at the tray menu, and would otherwise say the same at each.
void logSkipped(const SkippedLines& skipped) {
    if (skipped.count == 0) {
        return;
    }
    std::string message = "history skipped corrupt lines count=" + std::to_string(skipped.count);
    if (skipped.firstLine > 0) {
        message += " first=" + std::to_string(skipped.firstLine);
    }
    message += " reason=" + skipped.firstProblem;
    static std::mutex mutex;
    static std::string lastLogged;
    const std::lock_guard lock(mutex);
    if (message != lastLogged) {
        lastLogged = message;
        DebugLog::write(message);
    }
}

/// The entries of `text`, whose first line is line `firstLine` of the file (0: unknown). A last
/// line without its newline counts only when it is a whole entry: one torn by a crash is not.
std::vector<HistoryEntry> parseEntries(std::string_view text, std::size_t firstLine, SkippedLines& skipped) {
    std::vector<HistoryEntry> entries;
    std::size_t start = 0;
    std::size_t line = firstLine;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const bool complete = end != std::string_view::npos;
        HistoryLineReading reading =
            readHistoryLine(text.substr(start, (complete ? end : text.size()) - start));
        if (reading.entry) {
            entries.push_back(std::move(*reading.entry));
        } else if (complete) {
            skipped.add(line, reading.problem);
        }
        if (!complete) {
            break;
        }
        start = end + 1;
        line += firstLine > 0 ? 1 : 0;
    }
    return entries;
}

/// What a writer learns from reading the whole index once, from start to end, a piece at a time.
struct IndexScan {
    off_t size = 0;
    /// The end of the last line that has its newline.
    off_t completeEnd = 0;
    /// The lines that have their newline.
    std::size_t lines = 0;
    /// The largest id of any entry, wherever it stands; 0 when there is none.
    std::uint64_t maximumID = 0;
    /// The start of each of the last `remembered` lines, oldest first.
    std::deque<off_t> lineStarts;
    /// The line and the audio of each entry that names one.
    std::vector<std::pair<std::size_t, std::string>> audio;
    /// The bytes after the last newline form a whole entry (only the newline is missing).
    bool tailIsEntry = false;
    SkippedLines skipped;
};

IndexScan scanIndex(int fd, std::size_t remembered) {
    IndexScan scan;
    scan.size = indexSize(fd);
    std::string line;
    bool tooLong = false;
    off_t lineStart = 0;
    auto finishLine = [&](bool complete) -> std::optional<HistoryEntry> {
        HistoryLineReading reading;
        if (tooLong) {
            reading.problem = "the line is longer than 64 MiB";
        } else {
            reading = readHistoryLine(line);
        }
        if (reading.entry) {
            scan.maximumID = std::max(scan.maximumID, reading.entry->id);
        } else if (complete) {
            scan.skipped.add(scan.lines + 1, reading.problem);
        }
        return std::move(reading.entry);
    };
    constexpr std::size_t pieceBytes = 1024 * 1024;
    for (off_t offset = 0; offset < scan.size;) {
        const std::string piece =
            readAt(fd, offset, static_cast<std::size_t>(std::min<off_t>(scan.size - offset, pieceBytes)));
        if (piece.empty()) {
            break; // the file got shorter: only a writer, holding the lock, changes it
        }
        std::size_t start = 0;
        for (std::size_t end = piece.find('\n'); end != std::string::npos; end = piece.find('\n', start)) {
            if (!tooLong) {
                line.append(piece, start, end - start);
            }
            if (const std::optional<HistoryEntry> entry = finishLine(true);
                entry && !entry->audioFile.empty()) {
                scan.audio.emplace_back(scan.lines, entry->audioFile);
            }
            scan.lineStarts.push_back(lineStart);
            if (scan.lineStarts.size() > remembered) {
                scan.lineStarts.pop_front();
            }
            ++scan.lines;
            lineStart = offset + static_cast<off_t>(end) + 1;
            scan.completeEnd = lineStart;
            line.clear();
            tooLong = false;
            start = end + 1;
        }
        if (!tooLong) {
            line.append(piece, start);
            if (line.size() > maximumLineBytes) {
                line.clear();
                line.shrink_to_fit();
                tooLong = true;
            }
        }
        offset += static_cast<off_t>(piece.size());
    }
    if (scan.completeEnd < scan.size && !tooLong) {
        const std::optional<HistoryEntry> entry = finishLine(false);
        scan.tailIsEntry = entry.has_value();
        if (entry && !entry->audioFile.empty()) {
            scan.audio.emplace_back(scan.lines, entry->audioFile);
        }
    }
    return scan;
}

/// Writes all of `data` at the end of `fd`; on any failure cuts the file back to `size` and throws.
void appendOrRollBack(int fd, std::string_view data, off_t size) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved first, since ftruncate may overwrite errno. A write of 0 bytes sets no errno,
            // so EIO stands in.
            const int error = n < 0 ? errno : EIO;
            (void)::ftruncate(fd, size);
            throw std::system_error(error, std::generic_category(), "cannot write the history");
        }
        written += static_cast<std::size_t>(n);
    }
    // An entry counts as written only once it is flushed. On failure it is cut off again, so the
    // caller's exception and the file agree.
    if (::fsync(fd) != 0) {
        const int error = errno;
        (void)::ftruncate(fd, size);
        throw std::system_error(error, std::generic_category(), "cannot write the history");
    }
}

bool isAudioFile(const fs::directory_entry& entry) {
    std::error_code ignored;
    return isRecordingFileName(entry.path()) && entry.is_regular_file(ignored);
}

/// A recording that could not be moved into the folder, where it stayed: an absolute path, with
/// nothing to resolve in it, of a file named as the recorder names its files.
bool isRecordingLeftOutside(std::string_view audio) {
    const fs::path path(audio);
    return path.is_absolute() && audio.find('\0') == std::string_view::npos &&
           path.lexically_normal().native() == path.native() &&
           path.filename().string().starts_with("Sorvane-") && isRecordingFileName(path);
}

/// Copies `file` to the new file `target` (0600) and flushes it; on failure removes what it made
/// and says why.
std::string copyInto(const fs::path& file, const fs::path& target) {
    const FileDescriptor from(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (from.get() < 0) {
        return std::strerror(errno);
    }
    FileDescriptor to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (to.get() < 0) {
        return std::strerror(errno);
    }
    std::string failure;
    char buffer[65536];
    while (failure.empty()) {
        const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure = n < 0 ? std::strerror(errno) : "";
            break;
        }
        for (ssize_t written = 0; failure.empty() && written < n;) {
            const ssize_t w = ::write(to.get(), buffer + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                failure = w < 0 ? std::strerror(errno) : "short write";
            }
            written += std::max<ssize_t>(w, 0);
        }
    }
    if (failure.empty() && ::fsync(to.get()) != 0) {
        failure = std::strerror(errno);
    }
    if (to.close() != 0 && failure.empty()) {
        failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        ::unlink(target.c_str());
    }
    return failure;
}

/// Where a recording went.
struct Move {
    std::string name;    ///< its name in the folder; empty when it could not be moved
    std::string failure; ///< why not
};

/// Moves `file` into `folder` (0600). A file that cannot be moved stays where it was.
Move moveInto(const fs::path& file, const fs::path& folder) {
    const fs::path target = folder / file.filename();
    if (file != target && ::rename(file.c_str(), target.c_str()) != 0) {
        if (errno != EXDEV) {
            return {{}, std::strerror(errno)};
        }
        // The temporary folder is often on another file system (tmpfs): copy, flush, delete.
        if (std::string failure = copyInto(file, target); !failure.empty()) {
            return {{}, std::move(failure)};
        }
        ::unlink(file.c_str());
    }
    std::error_code ignored;
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ignored);
    return {target.filename().string(), {}};
}

/// The problem when `member` is there but is not a string.
std::string textMember(const nlohmann::json& json, const char* member, std::string& value) {
    const auto it = json.find(member);
    if (it == json.end()) {
        value.clear();
        return {};
    }
    if (!it->is_string()) {
        return std::string(member) + " is not text";
    }
    value = it->get<std::string>();
    return {};
}

} // namespace

std::string_view rawValue(HistoryOutcome outcome) {
    for (const OutcomeName& name : outcomeNames) {
        if (name.outcome == outcome) {
            return name.raw;
        }
    }
    // Reached only for a value outside the table.
    return "failed";
}

std::optional<HistoryOutcome> historyOutcome(std::string_view raw) {
    for (const OutcomeName& name : outcomeNames) {
        if (name.raw == raw) {
            return name.outcome;
        }
    }
    return std::nullopt;
}

// Audio is kept where the user may still need it to recover the words; for pasted text the caller
// decides.
bool historyKeepsAudio(HistoryOutcome outcome, bool keepPasted) {
    switch (outcome) {
    case HistoryOutcome::failed:
    case HistoryOutcome::leftOnClipboard:
    case HistoryOutcome::droppedAsHallucination:
        return true;
    case HistoryOutcome::pasted:
        return keepPasted;
    case HistoryOutcome::droppedAsSilence:
    case HistoryOutcome::cancelled:
        return false;
    }
    return true;
}

// JSON escapes line feeds inside strings and the dump is not indented, so an entry takes exactly
// one line, which the line-based reading and counting depend on.
std::string historyLine(const HistoryEntry& entry) {
    nlohmann::json line = {
        {"id", entry.id},
        {"time", entry.timeMilliseconds},
        {"duration", entry.durationSeconds},
        {"outcome", rawValue(entry.outcome)},
        {"reason", entry.reason},
        {"stopSource", entry.stopSource},
        {"windowClass", entry.windowClass},
        {"text", entry.text},
        {"audio", entry.audioFile},
    };
    // Text from a server or a window class is not always valid UTF-8: never let it spoil a line.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HistoryLineReading readHistoryLine(std::string_view line) {
    HistoryLineReading reading;
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) {
        reading.problem = json.is_discarded() ? "not JSON" : "not a JSON object";
        return reading;
    }
    HistoryEntry entry;
    // Each number is checked for its kind and range before it is taken: a negative id, a
    // fraction or a number beyond the field's range is a corrupt line, never another number.
    const auto id = json.find("id");
    if (id == json.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() < 1 ||
        id->get<std::uint64_t>() > HistoryEntry::maximumID) {
        reading.problem = "id is not a whole number from 1 to " + std::to_string(HistoryEntry::maximumID);
        return reading;
    }
    entry.id = id->get<std::uint64_t>();
    const auto time = json.find("time");
    if (time == json.end() || !time->is_number_unsigned() ||
        time->get<std::uint64_t>() > static_cast<std::uint64_t>(HistoryEntry::maximumTimeMilliseconds)) {
        reading.problem = "time is not a whole number of milliseconds from 0 to " +
                          std::to_string(HistoryEntry::maximumTimeMilliseconds);
        return reading;
    }
    entry.timeMilliseconds = static_cast<std::int64_t>(time->get<std::uint64_t>());
    const auto duration = json.find("duration");
    // A parsed number is always finite (the parser refuses 1e999); an integer converts exactly
    // enough to compare.
    if (duration == json.end() || !duration->is_number() || !(duration->get<double>() >= 0.0) ||
        duration->get<double>() > HistoryEntry::maximumDurationSeconds) {
        reading.problem = "duration is not a number of seconds from 0 to 1000000";
        return reading;
    }
    entry.durationSeconds = duration->get<double>() + 0.0; // -0 reads as 0
    const auto outcome = json.find("outcome");
    const std::optional<HistoryOutcome> known = outcome != json.end() && outcome->is_string()
                                                    ? historyOutcome(outcome->get_ref<const std::string&>())
                                                    : std::nullopt;
    if (!known) {
        reading.problem = "outcome is not one of the outcomes";
        return reading;
    }
    entry.outcome = *known;
    for (const auto& [member, value] :
         {std::pair{"reason", &entry.reason}, std::pair{"stopSource", &entry.stopSource},
          std::pair{"windowClass", &entry.windowClass}, std::pair{"text", &entry.text},
          std::pair{"audio", &entry.audioFile}}) {
        if (std::string problem = textMember(json, member, *value); !problem.empty()) {
            reading.problem = std::move(problem);
            return reading;
        }
    }
    // A name inside the folder, or a recording left where it was made: the index must not point
    // the program at anything else (the audio of an entry is sent, and deleted with it).
    const bool plainName = entry.audioFile.find('/') == std::string::npos &&
                           entry.audioFile.find('\0') == std::string::npos && entry.audioFile != "." &&
                           entry.audioFile != "..";
    if (!plainName && !isRecordingLeftOutside(entry.audioFile)) {
        entry.audioFile.clear();
    }
    reading.entry = std::move(entry);
    return reading;
}

std::optional<HistoryEntry> parseHistoryLine(std::string_view line) {
    return readHistoryLine(line).entry;
}

fs::path HistoryStore::defaultFolder() {
    return Paths::applicationDataFolder() / "history";
}

HistoryStore::HistoryStore(fs::path folder, std::size_t limit)
    : folder_(std::move(folder)), limit_(std::clamp<std::size_t>(limit, 1, maximumLimit)) {}

HistoryEntry HistoryStore::append(HistoryEntry entry, const std::optional<fs::path>& audio) {
    preparePrivateFolder(folder_);
    const WriterLock lock(folder_);

    // What is written must read back as an entry: a measurement that went wrong is no reason to
    // lose the line.
    entry.timeMilliseconds =
        std::clamp<std::int64_t>(entry.timeMilliseconds, 0, HistoryEntry::maximumTimeMilliseconds);
    entry.durationSeconds = std::isfinite(entry.durationSeconds)
                                ? std::clamp(entry.durationSeconds, 0.0, HistoryEntry::maximumDurationSeconds)
                                : 0.0;
    if (audio) {
        const Move moved = moveInto(*audio, folder_);
        if (!moved.name.empty()) {
            entry.audioFile = moved.name;
            syncFolder(folder_);
        } else {
            // The words did not reach the user: their recording must stay findable, so the entry
            // names it where it is.
            std::error_code ignored;
            const fs::path where = fs::absolute(*audio, ignored).lexically_normal();
            const bool named = isRecordingLeftOutside(where.native()) && fs::is_regular_file(where, ignored);
            entry.audioFile = named ? where.string() : std::string();
            DebugLog::write("history audio not moved path=" + where.string() + " error=" + moved.failure +
                            (named ? "; the entry names it where it is" : "; the entry names no audio"));
        }
    }

    const fs::path index = folder_ / indexFileName;
    const FileDescriptor fd(
        ::open(index.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
        throwErrno("cannot open the history");
    }
    // The whole index, however large: the new id must be above every id in it, and nothing may be
    // cut or dropped below that has not been read.
    IndexScan scan = scanIndex(fd.get(), limit_);
    logSkipped(scan.skipped);
    if (scan.completeEnd < scan.size) {
        if (scan.tailIsEntry) {
            // A whole entry only missing its newline (written by hand, say): kept.
            appendOrRollBack(fd.get(), "\n", scan.size);
            scan.lineStarts.push_back(scan.completeEnd);
            if (scan.lineStarts.size() > limit_) {
                scan.lineStarts.pop_front();
            }
            ++scan.lines;
            scan.completeEnd = scan.size + 1;
        } else {
            // A torn line from a crash or a full disk: the next entry must start on a line of its own.
            if (::ftruncate(fd.get(), scan.completeEnd) != 0) {
                throwErrno("cannot repair the history");
            }
        }
        scan.size = scan.completeEnd;
    }
    if (scan.maximumID >= HistoryEntry::maximumID) {
        throw std::system_error(
            std::make_error_code(std::errc::value_too_large),
            "cannot write the history: every id is taken (sorvane history clear starts again)");
    }
    entry.id = scan.maximumID + 1;
    const std::string line = historyLine(entry) + '\n';

    // Past the limit: the newest lines go to a new file that replaces the index in one step.
    const std::size_t keptLines = limit_ - 1;
    const off_t cut = scan.lines <= keptLines ? 0
                      : keptLines == 0        ? scan.completeEnd
                                              : scan.lineStarts[scan.lineStarts.size() - keptLines];
    const bool trim = scan.lines > keptLines;
    const bool stayingFits =
        static_cast<std::size_t>(scan.completeEnd - cut) + line.size() <= maximumIndexBytes;
    if (trim && !stayingFits) {
        // The entries that would stay do not fit what a reader reads: trimming would leave an index
        // whose oldest kept entries no one sees. It grows instead; nothing is dropped.
        DebugLog::write("history not trimmed: its newest entries hold more than 64 MiB");
    }
    if (!trim || !stayingFits) {
        appendOrRollBack(fd.get(), line, scan.size);
        if (scan.size == 0) {
            syncFolder(folder_); // a new index file
        }
        return entry;
    }

    const std::size_t dropped = scan.lines - keptLines;
    std::string staying = readAt(fd.get(), cut, static_cast<std::size_t>(scan.completeEnd - cut));
    if (staying.size() != static_cast<std::size_t>(scan.completeEnd - cut)) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "cannot write the history: the index changed while it was read");
    }
    staying += line;
    if (const std::string failure = writeFileAtomically(index, staying, 0600); !failure.empty()) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "cannot write the history: " + failure);
    }
    syncFolder(folder_);
    if (dropped > 1) {
        // More than the one an append pushes out: a lower limit, or an index left by a larger one.
        DebugLog::write("history trimmed lines=" + std::to_string(dropped) +
                        " limit=" + std::to_string(limit_));
    }
    // The audio of the entries left out goes with them, unless a kept entry names it too.
    std::set<std::string> stillNamed;
    if (!entry.audioFile.empty()) {
        stillNamed.insert(entry.audioFile);
    }
    for (const auto& [lineIndex, name] : scan.audio) {
        if (lineIndex >= dropped) {
            stillNamed.insert(name);
        }
    }
    for (const auto& [lineIndex, name] : scan.audio) {
        if (lineIndex < dropped && !stillNamed.contains(name)) {
            std::error_code ignored;
            fs::remove(folder_ / name, ignored);
        }
    }
    return entry;
}

std::vector<HistoryEntry> HistoryStore::entries() const {
    const FileDescriptor fd(
        ::open((folder_ / indexFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return {};
        }
        throwErrno("cannot open the history");
    }
    const off_t size = indexSize(fd.get());
    SkippedLines skipped;
    if (static_cast<std::uintmax_t>(size) <= maximumIndexBytes) {
        std::vector<HistoryEntry> all =
            parseEntries(readAt(fd.get(), 0, static_cast<std::size_t>(size)), 1, skipped);
        logSkipped(skipped);
        return all;
    }
    // Only the newest part, from the first line that starts in it (the byte before it tells
    // whether its first line is whole). Its line numbers are not known: the next writer, which
    // reads the whole index, names the corrupt lines.
    const off_t start = size - static_cast<off_t>(maximumIndexBytes);
    std::string text = readAt(fd.get(), start - 1, maximumIndexBytes + 1);
    const std::size_t firstLine = text.find('\n');
    text.erase(0, firstLine == std::string::npos ? text.size() : firstLine + 1);
    return parseEntries(text, 0, skipped);
}

std::optional<HistoryEntry> HistoryStore::find(std::string_view idOrLast) const {
    const std::vector<HistoryEntry> all = entries();
    if (idOrLast == "last") {
        return all.empty() ? std::nullopt : std::optional<HistoryEntry>(all.back());
    }
    std::uint64_t id = 0;
    // The whole text must be a decimal number that fits: "", "-1", "12a" and a number too large
    // all find nothing.
    const auto [end, error] = std::from_chars(idOrLast.data(), idOrLast.data() + idOrLast.size(), id);
    if (error != std::errc() || end != idOrLast.data() + idOrLast.size()) {
        return std::nullopt;
    }
    for (const HistoryEntry& entry : all) {
        if (entry.id == id) {
            return entry;
        }
    }
    return std::nullopt;
}

// An empty path means the entry has no audio; joining an empty name would give the folder itself.
fs::path HistoryStore::audioPath(const HistoryEntry& entry) const {
    return entry.audioFile.empty() ? fs::path() : folder_ / entry.audioFile;
}

// Lists what is on disk, whether or not an entry names it. A folder that cannot be read ends the
// loop without throwing.
std::vector<fs::path> HistoryStore::audioFiles() const {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        if (isAudioFile(*it)) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void HistoryStore::clear() {
    std::error_code error;
    if (!fs::exists(folder_, error)) {
        return;
    }
    const WriterLock lock(folder_);
    std::vector<fs::path> doomed;
    try {
        for (const HistoryEntry& entry : entries()) {
            if (fs::path(entry.audioFile).is_absolute()) {
                doomed.push_back(entry.audioFile); // a recording that stayed outside the folder
            }
        }
    } catch (const std::exception&) {
        // An index that cannot be read names nothing to remove outside the folder.
    }
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name != lockFileName) {
            doomed.push_back(it->path());
        }
    }
    // The index first: no entry is ever left naming audio that is gone.
    fs::remove(folder_ / indexFileName);
    for (const fs::path& file : doomed) {
        fs::remove(file, error);
    }
    syncFolder(folder_);
}

// Files each recording of `folder` not named in `skipped` as a failed entry and returns how many
// got their audio into the history. Takes no lock itself, since each append() takes its own.
std::size_t HistoryStore::fileRecordings(const fs::path& folder, const std::set<std::string>& skipped,
                                         const std::string& reason) {
    struct Found {
        fs::path file;
        std::int64_t milliseconds;
    };
    // The walk ends before the first append(), which moves files and may delete old ones in the
    // same folder.
    std::vector<Found> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat status {};
        if (isAudioFile(*it) && !skipped.contains(it->path().filename().string()) &&
            ::stat(it->path().c_str(), &status) == 0) {
            // The time of last change stands for the recording time, in whole milliseconds: 12 s
            // and 345678901 ns give 12345.
            found.push_back({it->path(), static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 +
                                             status.st_mtim.tv_nsec / 1000000});
        }
    }
    // Oldest first, so the new ids follow the order of recording; equal times fall back to the
    // path to keep the order fixed.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.milliseconds != b.milliseconds ? a.milliseconds < b.milliseconds : a.file < b.file;
    });
    std::size_t filed = 0;
    for (const Found& recording : found) {
        HistoryEntry entry;
        entry.timeMilliseconds = recording.milliseconds;
        entry.outcome = HistoryOutcome::failed;
        entry.reason = reason;
        if (!append(std::move(entry), recording.file).audioFile.empty()) {
            ++filed;
        }
    }
    return filed;
}

// Recordings that could not be moved stay in the old folder, which then is not empty and survives
// the removal, so a later call can try them again.
std::size_t HistoryStore::importKeptRecordings(const fs::path& oldFolder) {
    const std::size_t filed = fileRecordings(oldFolder, {}, "kept before the history");
    std::error_code error;
    fs::remove(oldFolder, error); // only when empty
    return filed;
}

// Finds audio in the history folder that no readable entry names, such as after a crash between
// the move and the index write. The files are already in place, so only their entries are added.
std::size_t HistoryStore::fileUnlistedRecordings() {
    std::set<std::string> listed;
    for (const HistoryEntry& entry : entries()) {
        if (!entry.audioFile.empty()) {
            listed.insert(entry.audioFile);
        }
    }
    return fileRecordings(folder_, listed, "kept when the program stopped before recording it");
}

} // namespace sorvane
