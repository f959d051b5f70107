/*
 * Keeps the dictation history in one private folder: an index with one JSON object per line,
 * oldest first, beside the audio files it names. An append takes the writer lock, moves the audio
 * in, repairs a torn last line, gives the next id, and then either adds a line or, past the limit,
 * replaces the index and deletes the audio of the entries that left. Readers take no lock; they
 * skip an unfinished last line and lines that do not parse. Recordings found without an entry are
 * filed through the same append, as failed dictations.
 */
#include "app/History.h"

#include "app/Paths.h"
#include "core/audio/UploadFormat.h"
#include "core/util/AtomicFile.h"
#include "core/util/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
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

// A file of its own, because the index is replaced when it is trimmed: a lock on the old index
// would not keep out a writer that opens the new one.
constexpr const char* lockFileName = "history.lock";
/// An index larger than this is not the application's (a hundred entries are tens of kilobytes).
constexpr std::size_t maximumIndexBytes = 64 * 1024 * 1024;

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

std::string readAll(int fd) {
    std::string text;
    char buffer[16384];
    for (;;) {
        // Reads at an explicit offset, the number of bytes read so far, so the descriptor's own
        // position does not matter.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throwErrno("cannot read the history");
        }
        if (n == 0 || text.size() + static_cast<std::size_t>(n) > maximumIndexBytes) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

/// The complete lines of `text` (a last line without its newline was torn by a crash).
std::vector<HistoryEntry> parseEntries(std::string_view text) {
    std::vector<HistoryEntry> entries;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        // A line that cannot be parsed is passed over, so one damaged entry does not hide the
        // others.
        if (std::optional<HistoryEntry> entry = parseHistoryLine(text.substr(start, end - start))) {
            entries.push_back(std::move(*entry));
        }
        start = end + 1;
    }
    return entries;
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

/// Moves `file` into `folder` (0600); returns its name there, or empty when it cannot.
std::string moveInto(const fs::path& file, const fs::path& folder) {
    const fs::path target = folder / file.filename();
    std::error_code error;
    // A recording already in the folder stays where it is and only has its mode set;
    // fileUnlistedRecordings() relies on this.
    if (file != target) {
        fs::rename(file, target, error);
        if (error.value() == EXDEV) {
            // The temporary folder is often on another file system (tmpfs): copy, flush, delete.
            error.clear();
            fs::copy_file(file, target, fs::copy_options::overwrite_existing, error);
            if (!error) {
                // The copy's contents are flushed before the original is deleted, so a crash in
                // between does not cost the recording.
                const FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
                if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
                    error.assign(errno, std::generic_category());
                }
            }
            // The partial copy goes and the original stays where it was.
            if (error) {
                std::error_code ignored;
                fs::remove(target, ignored);
                return {};
            }
            // A leftover original is not a failure: the copy is complete and the entry can name
            // it.
            fs::remove(file, error);
            error.clear();
        }
        if (error) {
            return {};
        }
    }
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    return target.filename().string();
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

std::optional<HistoryEntry> parseHistoryLine(std::string_view line) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object.
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    try {
        HistoryEntry entry;
        // The fields read with at() are required: a missing one throws and the line is rejected.
        // Those read with value() below default to empty, but one of the wrong type still rejects
        // the line.
        entry.id = json.at("id").get<std::uint64_t>();
        entry.timeMilliseconds = json.at("time").get<std::int64_t>();
        entry.durationSeconds = json.at("duration").get<double>();
        const std::optional<HistoryOutcome> outcome = historyOutcome(json.at("outcome").get<std::string>());
        if (!outcome) {
            return std::nullopt;
        }
        entry.outcome = *outcome;
        entry.reason = json.value("reason", "");
        entry.stopSource = json.value("stopSource", "");
        entry.windowClass = json.value("windowClass", "");
        entry.text = json.value("text", "");
        entry.audioFile = json.value("audio", "");
        // A name only, never a path: the index must not point the program anywhere else.
        if (entry.audioFile.find('/') != std::string::npos || entry.audioFile == "." ||
            entry.audioFile == "..") {
            entry.audioFile.clear();
        }
        return entry;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

fs::path HistoryStore::defaultFolder() {
    return Paths::applicationDataFolder() / "history";
}

// At least one entry is kept. A limit of 0 would make append() drop one line more than the index
// has.
HistoryStore::HistoryStore(fs::path folder, std::size_t limit)
    : folder_(std::move(folder)), limit_(std::max<std::size_t>(limit, 1)) {}

// Returns the entry as stored, with its new id and audio name. Throws when the index cannot be
// read or written; audio that cannot be moved only leaves the entry without an audio name.
HistoryEntry HistoryStore::append(HistoryEntry entry, const std::optional<fs::path>& audio) {
    preparePrivateFolder(folder_);
    const WriterLock lock(folder_);

    // The audio goes in before its entry is written. A crash in between leaves a recording without
    // an entry, which fileUnlistedRecordings() can pick up, rather than an entry without its
    // recording.
    if (audio) {
        entry.audioFile = moveInto(*audio, folder_);
        if (!entry.audioFile.empty()) {
            syncFolder(folder_);
        }
    }

    const fs::path index = folder_ / indexFileName;
    const FileDescriptor fd(::open(index.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        throwErrno("cannot open the history");
    }
    std::string text = readAll(fd.get());
    if (!text.empty() && text.back() != '\n') {
        // A torn line from a crash or a full disk: the next entry must start on a line of its own.
        const std::size_t cut = text.rfind('\n');
        // "A\nB" is cut to "A\n"; text with no line feed at all is cut to nothing.
        text.resize(cut == std::string::npos ? 0 : cut + 1);
        if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) {
            throwErrno("cannot repair the history");
        }
    }

    // The count and the last id need no full parse: an append stays cheap.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    std::uint64_t lastID = 0;
    if (lines > 0) {
        // Starts before the final line feed to find the one that ends the previous line. For
        // "A\nBC\n" (5 bytes) the search from 3 finds 1, so the last line begins at 2 and is 5 - 1
        // - 2 = 2 bytes long.
        const std::size_t lastStart = text.rfind('\n', text.size() - 2);
        const std::size_t begin = lastStart == std::string::npos ? 0 : lastStart + 1;
        if (const auto last =
                parseHistoryLine(std::string_view(text).substr(begin, text.size() - 1 - begin))) {
            lastID = last->id;
        } else {
            // The last line is unreadable, so the highest id among the readable ones is used to
            // avoid giving an id twice.
            for (const HistoryEntry& e : parseEntries(text)) {
                lastID = std::max(lastID, e.id);
            }
        }
    }
    // An empty index starts at 1, so ids begin again after clear().
    entry.id = lastID + 1;

    if (lines + 1 <= limit_) {
        appendOrRollBack(fd.get(), historyLine(entry) + '\n', static_cast<off_t>(text.size()));
        if (lines == 0) {
            syncFolder(folder_); // a new index file
        }
        return entry;
    }

    // Past the limit: the newest lines go to a new file that replaces the index in one step. Only
    // the lines left out are parsed (for their audio): the others are copied as they are.
    const std::size_t dropped = lines + 1 - limit_;
    // More than one line can leave at once, for instance after the limit was lowered: with 5 lines
    // and a limit of 3, 3 lines go and 2 stay beside the new one. Each step moves `cut` just past
    // the next line feed.
    std::size_t cut = 0;
    for (std::size_t i = 0; i < dropped; ++i) {
        cut = text.find('\n', cut) + 1;
    }
    const std::vector<HistoryEntry> leaving = parseEntries(std::string_view(text).substr(0, cut));
    std::string staying = text.substr(cut);
    staying += historyLine(entry);
    staying += '\n';
    // Audio is deleted only after the new index is in place. If this write fails, the exception
    // leaves before any recording of an older entry is touched.
    if (const std::string failure = writeFileAtomically(index, staying, 0600); !failure.empty()) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "cannot write the history: " + failure);
    }
    syncFolder(folder_);
    for (const HistoryEntry& old : leaving) {
        if (!old.audioFile.empty()) {
            std::error_code ignored;
            fs::remove(folder_ / old.audioFile, ignored);
        }
    }
    return entry;
}

// Oldest first. A missing index is an empty history; any other failure to open it throws.
std::vector<HistoryEntry> HistoryStore::entries() const {
    const FileDescriptor fd(::open((folder_ / indexFileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return {};
        }
        throwErrno("cannot open the history");
    }
    return parseEntries(readAll(fd.get()));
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
    // Without the folder there is nothing to clear, and the lock file could not be created in it.
    if (!fs::exists(folder_, error)) {
        return;
    }
    const WriterLock lock(folder_);
    // Names are collected first, because deleting during the walk could upset the iteration.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The lock file stays: if it were deleted while held, another process could create and
        // lock a new one and write at the same time.
        if (name != lockFileName) {
            doomed.push_back(it->path());
        }
    }
    // The index first: no entry is ever left naming audio that is gone.
    fs::remove(folder_ / indexFileName);
    // The index is in this list too, but removing a missing file is no error. Removing the index
    // above throws on failure, which leaves the audio untouched; failures here are ignored.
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
