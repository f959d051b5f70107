#pragma once

#include "app/History.h"
#include "app/platform/Settings.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sorvane {

/// A finished recording as its processing hands it over.
struct FinishedRecording {
    HistoryOutcome outcome = HistoryOutcome::failed;
    std::string reason;
    std::string stopSource;
    std::string windowClass;
    double durationSeconds = 0.0;
    std::string text;
    /// The recorded file; empty when there is none.
    std::filesystem::path audio;
    /// Whether the audio stays with the entry; when not, it is deleted.
    bool keepAudio = false;
};

/// Where a filed recording went.
struct FiledRecording {
    /// Where the audio is now; empty when it was deleted or there was none.
    std::filesystem::path audio;
    /// The entry's id; 0 when the entry could not be written.
    std::uint64_t id = 0;
};

/// Where every finished recording is filed. Never reports an error: when the history cannot be
/// written, that is logged and the audio stays where it can still be found.
class RecordingHistory {
public:
    virtual ~RecordingHistory() = default;
    virtual FiledRecording record(const FinishedRecording& recording) noexcept = 0;
    /// The newest `count` entries, newest first; empty when the history cannot be read.
    virtual std::vector<HistoryEntry> recent(std::size_t count) const noexcept = 0;
    /// Where an entry's kept audio is; empty when it kept none.
    virtual std::filesystem::path audioPath(const HistoryEntry& entry) const = 0;
};

/// The HistoryStore in HistoryStore::defaultFolder(), bounded by the setting "history-limit".
/// Recordings kept in the older "recordings" folder are filed into it the first time.
class LocalRecordingHistory final : public RecordingHistory {
public:
    static constexpr const char* limitSettingKey = "history-limit";
    static constexpr const char* keepAudioSettingKey = "history-keep-audio";

    explicit LocalRecordingHistory(std::shared_ptr<Settings> settings);
    FiledRecording record(const FinishedRecording& recording) noexcept override;
    std::vector<HistoryEntry> recent(std::size_t count) const noexcept override;
    std::filesystem::path audioPath(const HistoryEntry& entry) const override;

    /// The limit the settings give: a whole number from 1; one above HistoryStore::maximumLimit is
    /// taken as that (and logged, once for each value: "history limit clamped value=N used=M");
    /// anything else gives the default.
    static std::size_t limit(const Settings& settings);
    /// Whether pasted recordings keep their audio too ("history-keep-audio=all").
    static bool keepsPastedAudio(const Settings& settings);
    /// The folder the recordings were kept in before there was a history.
    static std::filesystem::path oldKeptRecordingsFolder();

private:
    std::shared_ptr<Settings> settings_;
    bool imported_ = false;
};

} // namespace sorvane
