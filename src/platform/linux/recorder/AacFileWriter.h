#pragma once

#include "platform/linux/recorder/RecorderError.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVIOContext;

namespace sorvane {

/// Encodes mono float samples with FFmpeg's native AAC-LC encoder into an MPEG-4 audio file
/// (.m4a) as they arrive, so that finishing only flushes the encoder and writes the index.
///
/// The encoder starts on one extra frame, the first frame mirrored in time: from a cold start it
/// puts a burst up to 5 dB above the signal into the first 64 ms. That frame and the encoder's
/// own priming delay are hidden by the file's edit list (in units of one sample), and the last
/// packet carries only the real samples, so a reader that honours the edit list (FFmpeg,
/// players) sees exactly the samples that were appended.
///
/// Every sample gets a dither of uniform noise at about -115 dBFS (a tenth of a 16-bit step)
/// before encoding. Over digital silence or near-silence the encoder's rate control drives its
/// quality to the maximum and then overshoots the bitrate by half or more on the speech that
/// follows; with the dither it holds its nominal rate. Silence therefore comes back at about
/// -115 dBFS RMS instead of -160.
///
/// Not thread-safe: one thread at a time (the capture thread while recording, then the caller of
/// `finish`). Errors are `RecorderError` (kinds fileFailed / encoderFailed).
class AacFileWriter {
public:
    struct Settings {
        int sampleRate = 16000;
        int bitRate = 32000; ///< bits per second; 32 kb/s is 240 KB per minute
    };

    /// Takes ownership of `fd`, an empty file opened for writing; `path` names it in messages.
    /// Writes the file header.
    AacFileWriter(int fd, std::filesystem::path path, Settings settings);
    AacFileWriter(int fd, std::filesystem::path path) : AacFileWriter(fd, std::move(path), Settings{}) {}
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    /// Encodes the samples (full scale ±1.0) and writes every packet the encoder hands back.
    void append(std::span<const float> samples);
    /// Encodes what is left, writes the trailer and closes the file. A file that received no
    /// samples gets one silent sample, so it still has an audio track. Idempotent; after a
    /// failure the file is closed and stays as far as it was written.
    void finish();

    bool isFinished() const noexcept { return finished_; }
    /// Samples handed to the encoder so far.
    std::int64_t framesAppended() const noexcept { return framesAppended_; }
    /// Bytes in the file so far (header, packets and, once finished, the trailer).
    std::int64_t bytesWritten() const noexcept { return bytesWritten_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    struct CodecContextDeleter {
        void operator()(AVCodecContext* c) const noexcept;
    };
    struct FormatContextDeleter {
        void operator()(AVFormatContext* c) const noexcept;
    };
    struct FrameDeleter {
        void operator()(AVFrame* f) const noexcept;
    };
    struct PacketDeleter {
        void operator()(AVPacket* p) const noexcept;
    };
    struct IOContextDeleter {
        void operator()(AVIOContext* c) const noexcept;
    };

    /// The muxer's output: writes the whole buffer at the current position (FFmpeg's write
    /// callback, see AvioWriteCallback.h).
    static int writePacket(void* opaque, const std::uint8_t* buffer, int size) noexcept;
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) noexcept;

    void encodeStaged(int frames);
    void encodePreroll(int frames);
    void sendFrame(std::int64_t pts, std::span<const float> samples);
    void addDither(std::span<float> frame) noexcept;
    void drainPackets();
    void closeFile();
    [[noreturn]] void fail(RecorderError::Kind kind, const char* step, int averror);

    std::filesystem::path path_;
    int fd_ = -1;
    int writeErrno_ = 0;
    bool finished_ = false;
    bool failed_ = false;
    std::int64_t framesAppended_ = 0;
    std::int64_t bytesWritten_ = 0;
    std::int64_t position_ = 0;
    std::vector<float> staging_; // one encoder frame of samples
    std::size_t staged_ = 0;
    std::uint32_t ditherState_ = 0x9e3779b9u; // fixed seed: the same input gives the same file

    std::unique_ptr<AVCodecContext, CodecContextDeleter> codec_;
    std::unique_ptr<AVIOContext, IOContextDeleter> io_;
    std::unique_ptr<AVFormatContext, FormatContextDeleter> format_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
};

} // namespace sorvane
