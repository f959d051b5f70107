#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// What became of a finished recording.
enum class HistoryOutcome {
    pasted,
    leftOnClipboard,
    failed,
    droppedAsSilence,
    droppedAsHallucination,
    cancelled
};

/// "pasted", "left-on-clipboard", "failed", "dropped-silence", "dropped-hallucination", "cancelled".
std::string_view rawValue(HistoryOutcome outcome);
std::optional<HistoryOutcome> historyOutcome(std::string_view raw);

/// Whether a recording with this outcome keeps its audio: those whose words did not reach the
/// user (failed, left on the clipboard, dropped as a hallucination, which may have been a quiet
/// genuine sentence); a pasted one only when `keepPasted`; never silence or a cancel.
bool historyKeepsAudio(HistoryOutcome outcome, bool keepPasted);

/// One finished recording.
struct HistoryEntry {
    /// Given by the store, counting up from 1 (at most HistoryEntry::maximumID); never reused until
    /// the history is cleared.
    std::uint64_t id = 0;
    /// When the recording was filed, in milliseconds since the Unix epoch (0 to maximumTime).
    std::int64_t timeMilliseconds = 0;
    /// From 0 to maximumDurationSeconds.
    double durationSeconds = 0.0;
    HistoryOutcome outcome = HistoryOutcome::failed;
    /// Why the words did not reach the user (the error's description, or why no key was sent);
    /// empty for a paste.
    std::string reason;
    std::string stopSource;
    /// The class of the window the text was for; empty when none was in front.
    std::string windowClass;
    /// The final text; empty when there was none.
    std::string text;
    /// The kept audio's file name inside the history folder; empty when none was kept. When the
    /// recording could not be moved into the folder (a full disk), the absolute path where it
    /// stayed, which always names a recording ("Sorvane-….m4a", ".ogg", ".flac").
    std::string audioFile;

    /// The largest id: every integer up to it is exact as a double, so any JSON reader of the
    /// index (or of `sorvane history --json`) gets it right.
    static constexpr std::uint64_t maximumID = (std::uint64_t{1} << 53) - 1;
    /// 9999-12-31T23:59:59.999Z: the last time a calendar date is written for.
    static constexpr std::int64_t maximumTimeMilliseconds = 253'402'300'799'999;
    /// Longer than any recording runs (about 11 days).
    static constexpr double maximumDurationSeconds = 1'000'000.0;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

/// The entry as one line of JSON (no newline).
std::string historyLine(const HistoryEntry& entry);

/// A line of the index read back.
struct HistoryLineReading {
    /// nullopt for a line that is not a complete entry.
    std::optional<HistoryEntry> entry;
    /// Why the line is not an entry ("id is not a whole number from 1 to …"); empty for an entry.
    std::string problem;
};

/// Reads one line of the index. A line is an entry only when it is a JSON object whose numbers
/// are each within their field's range and of its kind (a whole number for the id and the time):
/// a number out of range makes a corrupt line, never another number. An audio name that points
/// anywhere but into the history folder (or at a recording left outside it) is dropped.
HistoryLineReading readHistoryLine(std::string_view line);
/// The entry of readHistoryLine; nullopt for a line that is not a complete entry.
std::optional<HistoryEntry> parseHistoryLine(std::string_view line);

/// The history of finished recordings: `history.jsonl` (one entry a line, oldest first) and the
/// kept audio files, in a folder that is the user's alone (0700; files 0600).
///
/// Writers take an exclusive lock on `history.lock`, so the application and `sorvane history
/// clear` never interleave. An entry is appended with one write and flushed to disk; a write that
/// fails half-way is cut back, and a torn last line (a crash mid-write) is ignored by readers and
/// cut off by the next writer (a last line that is a whole entry only missing its newline is
/// kept). A writer reads the whole index, however large: the new id is one more than the largest
/// id of any entry, and nothing is cut or dropped that it has not read. When the history would
/// grow past its limit, the newest entries are written to a new file that replaces the old one
/// (readers see one or the other, never a mix), and the audio of the entries left out is deleted.
/// Readers take no lock and read at most the newest 64 MiB of the index. Corrupt lines are
/// skipped, and logged ("history skipped corrupt lines ...") once for each state of the file.
class HistoryStore {
public:
    static constexpr std::size_t defaultLimit = 100;
    /// The largest limit: ten thousand entries of a few sentences are a few megabytes, well inside
    /// what a reader reads (64 MiB) even when each holds a minute of speech, and quick to read
    /// back at every append.
    static constexpr std::size_t maximumLimit = 10'000;
    static constexpr const char* indexFileName = "history.jsonl";

    /// $XDG_DATA_HOME/Sorvane/history.
    static std::filesystem::path defaultFolder();

    /// `limit` is taken from 1 to maximumLimit.
    explicit HistoryStore(std::filesystem::path folder, std::size_t limit = defaultLimit);

    const std::filesystem::path& folder() const { return folder_; }
    std::size_t limit() const { return limit_; }

    /// Adds `entry` (its id is given here) and returns it. With `audio`, the file is moved into
    /// the folder first and named in the entry; when it cannot be moved (a full disk), it stays
    /// where it was, the entry names it there by its absolute path (when it is named like a
    /// recording) and the log says why ("history audio not moved ..."). Throws std::system_error
    /// (or std::filesystem::filesystem_error) when the entry could not be written; the history is
    /// left as it was then.
    HistoryEntry append(HistoryEntry entry, const std::optional<std::filesystem::path>& audio = std::nullopt);

    /// Every complete entry, oldest first (of an index over 64 MiB, those of its last 64 MiB);
    /// empty when there is no history.
    std::vector<HistoryEntry> entries() const;
    /// The entry with this id, or the newest for "last"; nullopt when there is none.
    std::optional<HistoryEntry> find(std::string_view idOrLast) const;
    /// Where an entry's audio is; empty when it kept none.
    std::filesystem::path audioPath(const HistoryEntry& entry) const;
    /// The audio files in the folder, whether an entry names them or not.
    std::vector<std::filesystem::path> audioFiles() const;

    /// Removes every entry and every audio file (those left outside the folder too).
    void clear();

    /// Files each recording (".m4a", ".ogg", ".flac") of `oldFolder` (kept before there was a history) as a
    /// failed entry with its audio, oldest first, then removes the folder when it is empty.
    /// Returns how many were filed.
    std::size_t importKeptRecordings(const std::filesystem::path& oldFolder);
    /// Files each recording of the history folder that no entry names (one moved in by a process
    /// killed before it wrote the entry) as a failed entry with that audio, oldest first, so that
    /// it is listed and can be re-sent. Returns how many were filed.
    std::size_t fileUnlistedRecordings();

private:
    /// Files each recording of `folder` whose name is not in `skipped`, oldest first.
    std::size_t fileRecordings(const std::filesystem::path& folder, const std::set<std::string>& skipped,
                               const std::string& reason);

    std::filesystem::path folder_;
    std::size_t limit_;
};

} // namespace sorvane
