#pragma once

#include "core/audio/UploadFormat.h"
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

/// Encodes mono float samples into a recording file as they arrive, so that finishing only flushes
/// the encoder and writes the end of the file. One FFmpeg encoder and muxer per upload format:
/// - m4a: the native AAC-LC encoder in an MPEG-4 audio file (.m4a), 32 kb/s;
/// - opus: libopus (its transform codec, constrained variable rate, 12 kb/s) in an Ogg file (.ogg);
/// - flac: FLAC of the samples rounded to 16 bits, lossless from there (.flac).
/// Every file holds exactly the appended samples: the encoders' priming and padding are marked
/// in the file (MPEG-4 edit list, Ogg pre-skip and end granule) and hidden from a reader that
/// honours them (FFmpeg, players); FLAC has none.
///
/// For AAC the encoder starts on one extra frame, the first frame mirrored in time: from a cold
/// start it puts a burst up to 5 dB above the signal into the first 64 ms. That frame is hidden by
/// the edit list too (in units of one sample).
///
/// Every sample gets a dither of uniform noise at about -115 dBFS (a tenth of a 16-bit step)
/// before encoding. Over digital silence or near-silence the AAC encoder's rate control drives its
/// quality to the maximum and then overshoots the bitrate by half or more on the speech that
/// follows; with the dither it holds its nominal rate. Silence therefore comes back at about
/// -115 dBFS RMS instead of -160 (from FLAC, below half a 16-bit step, as digital silence).
///
/// Not thread-safe: one thread at a time (the capture thread while recording, then the caller of
/// `finish`). Errors are `RecorderError` (kinds fileFailed / encoderFailed).
class AudioFileWriter {
public:
    struct Settings {
        UploadFormat format = UploadFormat::m4a;
        int sampleRate = 16000;
        /// Bits per second, for AAC and Opus; 0: the format's own (32 kb/s, 240 KB per minute,
        /// for AAC; 12 kb/s for Opus, about 13 kb/s on speech). FLAC takes what the sound needs.
        int bitRate = 0;
    };

    /// The bitrate a format is encoded at when `Settings::bitRate` is 0; 0 for FLAC.
    static int defaultBitRate(UploadFormat format) noexcept;

    /// Takes ownership of `fd`, an empty file opened for writing; `path` names it in messages.
    /// Writes the file header.
    AudioFileWriter(int fd, std::filesystem::path path, Settings settings);
    AudioFileWriter(int fd, std::filesystem::path path) : AudioFileWriter(fd, std::move(path), Settings{}) {}
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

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
    UploadFormat format() const noexcept { return uploadFormat_; }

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
    float nextDither() noexcept;
    void drainPackets();
    void closeFile();
    [[noreturn]] void fail(RecorderError::Kind kind, const char* step, int averror);

    std::filesystem::path path_;
    UploadFormat uploadFormat_;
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
