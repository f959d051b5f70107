#pragma once

#include "app/platform/Recorder.h"
#include "core/audio/UploadFormat.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sorvane {

/// The microphone recorder: the default PulseAudio source, 16 kHz mono, encoded while it records
/// with FFmpeg into "Sorvane-<UUID>.m4a" (AAC) in the temporary folder (mode 0600), or ".ogg"
/// (Opus) or ".flac" when the format source asks for those (AudioFileWriter).
///
/// Capture and encoding run on the libpulse loop thread; the controller itself is used from one
/// thread (the main thread). `currentMeters()` reads lock-free values the capture thread
/// publishes. When the sound server goes away mid-recording the recording stays "running" but
/// captures nothing more; `interruptionReason()` says why, the meters fall to silence, and
/// `stopRecording()` still finishes the file with what was captured. When the file cannot be
/// written (disk full, file size limit) the recording is lost: the unreadable file is removed
/// and `stopRecording()` answers nullopt, as for a recording that never had a file.
class RecorderController final : public Recorder {
public:
    static constexpr int sampleRate = 16000;

    /// The format of the next recording, asked at every start (the setting upload-format).
    using FormatSource = std::function<UploadFormat()>;

    /// Without a format source every recording is an .m4a.
    explicit RecorderController(FormatSource format = {});
    /// Finishes a running recording, as `stopRecording()` would.
    ~RecorderController() override;
    RecorderController(const RecorderController&) = delete;
    RecorderController& operator=(const RecorderController&) = delete;

    /// Throws `RecorderError` when the file cannot be created or the sound server, its default
    /// source or the encoder is not available; `currentURL()` and a running recording stay as
    /// they were. A start while recording finishes the running recording first.
    std::filesystem::path startRecording() override;
    std::optional<std::filesystem::path> stopRecording() override;
    std::optional<MeterReading> currentMeters() override;
    std::optional<std::filesystem::path> currentURL() const override { return currentURL_; }

    /// Whether a recording is running (started and not yet stopped).
    bool isRecording() const noexcept { return session_ != nullptr; }
    /// Samples captured by the running or the last finished recording.
    std::int64_t capturedFrameCount() const noexcept;
    /// Why the running or last recording stopped capturing early (the sound server went away,
    /// the file could not be written); nullopt when it did not.
    std::optional<std::string> interruptionReason() const;
    /// Why the running or last recording's file could not be written (the file is removed
    /// when the recording stops); nullopt while it is written whole.
    std::optional<std::string> writeFailure() const;

private:
    class Session;
    void finishSession(Session& session, const char* event);

    FormatSource format_;
    std::unique_ptr<Session> session_;
    std::optional<std::filesystem::path> currentURL_;
    std::int64_t lastCapturedFrames_ = 0;
    std::optional<std::string> lastInterruption_;
    std::optional<std::string> lastWriteFailure_;
};

} // namespace sorvane
