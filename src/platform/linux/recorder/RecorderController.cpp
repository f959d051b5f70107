#include "platform/linux/recorder/RecorderController.h"

#include "app/DebugLog.h"
#include "app/Paths.h"
#include "core/util/Text.h"
#include "core/util/UUID.h"
#include "platform/linux/recorder/AudioFileWriter.h"
#include "platform/linux/recorder/LevelMeter.h"
#include "platform/linux/recorder/PulseAudioCapture.h"
#include "platform/linux/recorder/RecorderError.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {

namespace {

/// Deletes a file on scope exit unless told to keep it: a start that fails leaves nothing behind.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemoveUnlessKept() {
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void keep() noexcept { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

int createPrivateFile(const std::filesystem::path& path) {
    // O_EXCL: never reuse or follow something that is already there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw RecorderError(RecorderError::Kind::fileFailed, "cannot create the recording file " +
                                                                 path.string() + ": " + std::strerror(errno));
    }
    ::fchmod(fd, 0600); // exact mode whatever the umask
    return fd;
}

double seconds(std::int64_t frames) {
    return static_cast<double>(frames) / RecorderController::sampleRate;
}

} // namespace

/// One recording: its file, encoder, meter and capture. Created and finished on the controller's
/// thread; between `start()` and `capture->stop()` the sample and failure handlers run on the
/// capture thread, and they touch only the writer, the meter, `captured` and the guarded texts.
class RecorderController::Session {
public:
    Session(std::filesystem::path fileURL, int fd, UploadFormat format)
        : url(std::move(fileURL)), remover_(url),
          writer(fd, url, AudioFileWriter::Settings{format, RecorderController::sampleRate, 0}),
          meter((RecorderController::sampleRate + 23) / 24) {}
    ~Session() { capture.reset(); } // first of all: no handler may run on a half-destroyed session
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start() {
        capture = std::make_unique<PulseAudioCapture>(
            PulseAudioCapture::Settings{.sampleRate = RecorderController::sampleRate},
            [this](std::span<const float> samples) { onSamples(samples); },
            [this](const std::string& reason) { onFailure(reason); });
    }

    void keepFile() noexcept { remover_.keep(); }

    std::optional<std::string> interruption() const {
        std::lock_guard lock(mutex_);
        return interruption_;
    }
    std::optional<std::string> writeError() const {
        std::lock_guard lock(mutex_);
        return writeError_;
    }

private:
    void onSamples(std::span<const float> samples) {
        meter.push(samples);
        captured.fetch_add(static_cast<std::int64_t>(samples.size()), std::memory_order_relaxed);
        if (writerFailed_) {
            return;
        }
        try {
            writer.append(samples);
        } catch (const std::exception& e) {
            writerFailed_ = true;
            DebugLog::write(text::format("recorder write failed url=%s captured=%.3f error=%s", url.c_str(),
                                         seconds(captured.load()), e.what()));
            std::lock_guard lock(mutex_);
            writeError_ = e.what();
            interruption_ = std::string("the recording file could not be written: ") + e.what();
        }
    }

    void onFailure(const std::string& reason) {
        meter.clear();
        // The line is written before the interruption becomes visible, so whoever sees the
        // interruption also finds it in the log.
        DebugLog::write(text::format("recorder interrupted url=%s captured=%.3f reason=%s", url.c_str(),
                                     seconds(captured.load()), reason.c_str()));
        std::lock_guard lock(mutex_);
        if (!interruption_) {
            interruption_ = reason;
        }
    }

public:
    const std::filesystem::path url;

private:
    RemoveUnlessKept remover_;  // unless kept, deletes the file once everything else has let go
    bool writerFailed_ = false; // capture thread only
    mutable std::mutex mutex_;
    std::optional<std::string> interruption_;
    std::optional<std::string> writeError_;

public:
    AudioFileWriter writer;
    LevelMeter meter;
    std::atomic<std::int64_t> captured{0};
    std::unique_ptr<PulseAudioCapture> capture;
};

RecorderController::RecorderController(FormatSource format) : format_(std::move(format)) {}

RecorderController::~RecorderController() {
    if (session_) {
        std::unique_ptr<Session> session = std::move(session_);
        finishSession(*session, "finished");
    }
}

std::filesystem::path RecorderController::startRecording() {
    const UploadFormat format = format_ ? format_() : UploadFormat::m4a;
    const std::filesystem::path url = Paths::temporaryFolder() / ("Sorvane-" + UUID::random().uuidString() +
                                                                  std::string(namesOf(format).fileExtension));
    auto session = std::make_unique<Session>(url, createPrivateFile(url), format);
    session->start();
    session->keepFile();

    if (session_) {
        // A start while recording replaces the running recording, whose file is finished first.
        std::unique_ptr<Session> previous = std::move(session_);
        finishSession(*previous, "replaced");
    }
    DebugLog::write(text::format(
        "recorder started url=%s source=%s rate=%d channels=1 format=%s bitrate=%d", url.c_str(),
        session->capture->sourceName().empty() ? "nil" : session->capture->sourceName().c_str(), sampleRate,
        std::string(namesOf(format).setting).c_str(), AudioFileWriter::defaultBitRate(format)));
    if (session->capture->sourceIsMonitor()) {
        DebugLog::write(
            "recorder source " + session->capture->sourceName() +
            " is the monitor of an output, not a microphone: this recording holds the desktop's sound");
    }
    session_ = std::move(session);
    currentURL_ = url;
    lastCapturedFrames_ = 0;
    lastInterruption_.reset();
    lastWriteFailure_.reset();
    return url;
}

std::optional<std::filesystem::path> RecorderController::stopRecording() {
    if (session_) {
        std::unique_ptr<Session> session = std::move(session_);
        finishSession(*session, "finished");
    }
    return currentURL_;
}

std::optional<MeterReading> RecorderController::currentMeters() {
    if (!session_) {
        return std::nullopt;
    }
    return session_->meter.read();
}

std::int64_t RecorderController::capturedFrameCount() const noexcept {
    return session_ ? session_->captured.load(std::memory_order_relaxed) : lastCapturedFrames_;
}

std::optional<std::string> RecorderController::interruptionReason() const {
    return session_ ? session_->interruption() : lastInterruption_;
}

std::optional<std::string> RecorderController::writeFailure() const {
    return session_ ? session_->writeError() : lastWriteFailure_;
}

void RecorderController::finishSession(Session& session, const char* event) {
    const std::uint32_t overflows = session.capture->overflowCount();
    session.capture->stop(); // from here on the writer belongs to this thread alone
    lastCapturedFrames_ = session.captured.load(std::memory_order_relaxed);
    lastInterruption_ = session.interruption();

    std::optional<std::string> failure = session.writeError();
    if (!failure) {
        try {
            session.writer.finish();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    } else {
        session.writer.finish(); // closes the file as far as it was written
    }
    if (failure) {
        // An MPEG-4 file is indexed at its end: one whose writing failed (disk full, file size
        // limit) has no index and no reader can open it; the other formats' files end
        // mid-packet. It is removed, and the recording counts as lost rather than as a file that
        // only looks saved.
        if (!lastInterruption_) {
            lastInterruption_ = "the recording file could not be finished: " + *failure;
        }
        lastWriteFailure_ = *failure;
        const bool removed = ::unlink(session.url.c_str()) == 0 || errno == ENOENT;
        DebugLog::write(text::format(
            "recorder file failed url=%s captured=%.3f bytes=%lld removed=%s error=%s", session.url.c_str(),
            seconds(lastCapturedFrames_), static_cast<long long>(session.writer.bytesWritten()),
            text::boolText(removed), failure->c_str()));
        if (currentURL_ == session.url) {
            currentURL_.reset();
        }
        return;
    }
    DebugLog::write(text::format("recorder %s url=%s duration=%.3f bytes=%lld overflows=%u interrupted=%s",
                                 event, session.url.c_str(), seconds(session.writer.framesAppended()),
                                 static_cast<long long>(session.writer.bytesWritten()), overflows,
                                 text::boolText(lastInterruption_.has_value())));
}

} // namespace sorvane
