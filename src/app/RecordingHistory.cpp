/*
 * Files each finished recording in the history store of the default folder and reads the newest
 * entries back. A new HistoryStore is opened for each operation, so the object itself carries just
 * the settings and the flag that marks the one-time import as tried. The size limit is read from
 * the settings again for each recording, so a changed value counts from the next one on. A
 * standard exception from the store becomes a log line and a fallback return value, which lets
 * dictation go on without its history.
 */
#include "app/platform/RecordingHistory.h"

#include "app/DebugLog.h"
#include "app/Paths.h"
#include "core/util/Text.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>

namespace sorvane {

namespace fs = std::filesystem;

LocalRecordingHistory::LocalRecordingHistory(std::shared_ptr<Settings> settings)
    : settings_(std::move(settings)) {}

std::size_t LocalRecordingHistory::limit(const Settings& settings) {
    const std::optional<std::string> value = settings.stringValue(limitSettingKey);
    if (!value) {
        return HistoryStore::defaultLimit;
    }
    const std::string trimmed = text::trimWhitespaceAndNewlines(*value);
    std::size_t limit = 0;
    // from_chars skips no blanks and stops at the first character that is not a digit, so "200
    // entries" leaves `end` short of the text's end and `whole` false. For a number too large for
    // size_t it still moves past all the digits but leaves `limit` at 0, so the error code has to
    // be tested before the value.
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), limit);
    const bool whole = end == trimmed.data() + trimmed.size() && !trimmed.empty();
    if (whole && (error == std::errc::result_out_of_range ||
                  (error == std::errc() && limit > HistoryStore::maximumLimit))) {
        // Taken as the largest limit, not the default: a user who asked for more must not lose
        // the entries between the default and the largest. Said once for each value.
        static std::mutex mutex;
        // Holds just the last value logged, shared by all callers under the mutex; a different
        // oversized value is logged again.
        static std::string logged;
        const std::lock_guard lock(mutex);
        if (logged != trimmed) {
            logged = trimmed;
            DebugLog::write(text::concat({"history limit clamped value=", trimmed,
                                          " used=", std::to_string(HistoryStore::maximumLimit)}));
        }
        return HistoryStore::maximumLimit;
    }
    // "0", a negative number, an empty value and text with trailing characters all end here and
    // give the default.
    if (error != std::errc() || !whole || limit < 1) {
        return HistoryStore::defaultLimit;
    }
    return limit;
}

// The comparison is exact after trimming: "All" or an unset value gives false.
bool LocalRecordingHistory::keepsPastedAudio(const Settings& settings) {
    const std::optional<std::string> value = settings.stringValue(keepAudioSettingKey);
    return value && text::trimWhitespaceAndNewlines(*value) == "all";
}

std::vector<HistoryEntry> LocalRecordingHistory::recent(std::size_t count) const noexcept {
    try {
        std::vector<HistoryEntry> entries = HistoryStore(HistoryStore::defaultFolder()).entries();
        std::vector<HistoryEntry> newest;
        // Walks from the back of the store's list and stops after `count` entries, so a count of 0
        // gives an empty result. The list is a local copy, which is why its entries can be moved
        // out.
        for (auto it = entries.rbegin(); it != entries.rend() && newest.size() < count; ++it) {
            newest.push_back(std::move(*it));
        }
        return newest;
    } catch (const std::exception& error) {
        DebugLog::write(std::string("history could not be read error=") + error.what());
        return {};
    }
}

fs::path LocalRecordingHistory::audioPath(const HistoryEntry& entry) const {
    return HistoryStore(HistoryStore::defaultFolder()).audioPath(entry);
}

fs::path LocalRecordingHistory::oldKeptRecordingsFolder() {
    return Paths::applicationDataFolder() / "recordings";
}

FiledRecording LocalRecordingHistory::record(const FinishedRecording& recording) noexcept {
    try {
        HistoryStore store(HistoryStore::defaultFolder(),
                           settings_ ? limit(*settings_) : HistoryStore::defaultLimit);
        if (!imported_) {
            // Set before the work starts, so an import that throws is not repeated by this object:
            // the next recording goes straight to its own entry.
            imported_ = true;
            std::error_code ignored;
            // With the error_code form a folder that cannot be checked counts as absent instead of
            // throwing, and the recording is still filed.
            if (fs::exists(oldKeptRecordingsFolder(), ignored)) {
                const std::size_t filed = store.importKeptRecordings(oldKeptRecordingsFolder());
                DebugLog::write("history imported kept recordings count=" + std::to_string(filed));
            }
            // A recording moved in by a run that was killed before it wrote the entry.
            if (const std::size_t filed = store.fileUnlistedRecordings(); filed > 0) {
                DebugLog::write("history filed unlisted recordings count=" + std::to_string(filed));
            }
        }
        HistoryEntry entry;
        entry.timeMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        entry.durationSeconds = recording.durationSeconds;
        entry.outcome = recording.outcome;
        entry.reason = recording.reason;
        entry.stopSource = recording.stopSource;
        entry.windowClass = recording.windowClass;
        entry.text = recording.text;
        // Audio that is to be kept is handed to the store, audio that is not is deleted here, and
        // a recording without audio gets an entry of its text alone. The deletion comes before the
        // append, so that file is gone even when the append throws. An error in deleting it does
        // not stop the entry.
        const bool withAudio = recording.keepAudio && !recording.audio.empty();
        if (!recording.audio.empty() && !recording.keepAudio) {
            std::error_code ignored;
            fs::remove(recording.audio, ignored);
        }
        const HistoryEntry written = store.append(
            std::move(entry), withAudio ? std::optional<fs::path>(recording.audio) : std::nullopt);
        DebugLog::write(text::concat({"history recorded id=", std::to_string(written.id),
                                      " outcome=", rawValue(written.outcome),
                                      " audio=", written.audioFile.empty() ? "none" : written.audioFile}));
        if (!withAudio) {
            return {{}, written.id};
        }
        // An empty file name in the written entry means the store holds no audio for it, so the
        // caller is given the path it came with.
        return {written.audioFile.empty() ? recording.audio : store.audioPath(written), written.id};
    } catch (const std::exception& error) {
        DebugLog::write(std::string("history could not be written error=") + error.what());
    } catch (...) {
        DebugLog::write("history could not be written error=unknown");
    }
    // The words are not lost for that: the audio stays where it is (in the history folder when
    // it got there) and the text has already gone its way.
    if (!recording.keepAudio) {
        return {};
    }
    // The append can throw before or after it moved the file. If the original path no longer
    // exists, the answer is the same file name inside the history folder; the id 0 goes with a
    // recording whose entry was not confirmed.
    const fs::path moved = HistoryStore::defaultFolder() / recording.audio.filename();
    std::error_code ignored;
    return {fs::exists(recording.audio, ignored) ? recording.audio : moved, 0};
}

} // namespace sorvane
