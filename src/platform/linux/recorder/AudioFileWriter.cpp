#include "platform/linux/recorder/AudioFileWriter.h"

#include "platform/linux/recorder/AvioWriteCallback.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {

namespace {

constexpr int ioBufferSize = 64 * 1024;

/// Peak of the uniform noise added to every sample (RMS about -115 dBFS, a tenth of a 16-bit
/// step): the lowest level at which the encoder still spends its nominal rate on a quiet frame.
constexpr float ditherAmplitude = 3e-6f;

/// FFmpeg prints informational lines (such as the encoder's average quantiser) on stderr by
/// default. Keep warnings and errors, unless the program chose a level itself.
void quietFFmpegInfoOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) {
            av_log_set_level(AV_LOG_WARNING);
        }
    });
}

/// How one upload format is encoded and stored.
struct Recipe {
    const char* encoder;       ///< FFmpeg's name of the encoder
    const char* codecName;     ///< for messages
    const char* muxers[2];     ///< the container, and a stand-in when a build lacks the first
    const char* containerName; ///< for messages
    AVSampleFormat sampleFormat;
    int defaultBitRate;   ///< 0: the encoder takes no bitrate
    bool mirroredPreroll; ///< see the class comment (AAC)
};

const Recipe& recipeOf(UploadFormat format) {
    static const Recipe m4a{"aac", "AAC", {"ipod", "mp4"}, "MPEG-4", AV_SAMPLE_FMT_FLTP, 32000, true};
    // 12 kb/s asked; speech comes out at about 13 kb/s (constrained variable rate, see below).
    static const Recipe opus{"libopus", "Opus", {"ogg", nullptr}, "Ogg", AV_SAMPLE_FMT_FLT, 12000, false};
    static const Recipe flac{"flac", "FLAC", {"flac", nullptr}, "FLAC", AV_SAMPLE_FMT_S16, 0, false};
    switch (format) {
    case UploadFormat::m4a:
        return m4a;
    case UploadFormat::opus:
        return opus;
    case UploadFormat::flac:
        return flac;
    }
    return m4a;
}

std::string averrorText(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, text, sizeof text);
    return text;
}

} // namespace

void AudioFileWriter::CodecContextDeleter::operator()(AVCodecContext* c) const noexcept {
    avcodec_free_context(&c);
}

void AudioFileWriter::FormatContextDeleter::operator()(AVFormatContext* c) const noexcept {
    // The I/O context is ours (AVFMT_FLAG_CUSTOM_IO) and is freed by its own owner.
    avformat_free_context(c);
}

void AudioFileWriter::FrameDeleter::operator()(AVFrame* f) const noexcept {
    av_frame_free(&f);
}

void AudioFileWriter::PacketDeleter::operator()(AVPacket* p) const noexcept {
    av_packet_free(&p);
}

void AudioFileWriter::IOContextDeleter::operator()(AVIOContext* c) const noexcept {
    if (c != nullptr) {
        av_freep(&c->buffer);
    }
    avio_context_free(&c);
}

int AudioFileWriter::defaultBitRate(UploadFormat format) noexcept {
    return recipeOf(format).defaultBitRate;
}

AudioFileWriter::AudioFileWriter(int fd, std::filesystem::path path, Settings settings)
    : path_(std::move(path)), uploadFormat_(settings.format), fd_(fd) {
    // Until the constructor succeeds the destructor does not run, so close the file on every
    // error path here.
    quietFFmpegInfoOnce();
    try {
        const Recipe& recipe = recipeOf(uploadFormat_);
        const AVCodec* codec = avcodec_find_encoder_by_name(recipe.encoder);
        if (codec == nullptr) {
            throw RecorderError(RecorderError::Kind::encoderFailed,
                                std::string("the ") + recipe.codecName +
                                    " encoder is not available in this FFmpeg build");
        }
        const AVOutputFormat* container = nullptr;
        for (const char* muxer : recipe.muxers) {
            if (container == nullptr && muxer != nullptr) {
                container = av_guess_format(muxer, nullptr, nullptr); // "ipod": the .m4a flavour of MPEG-4
            }
        }
        if (container == nullptr) {
            throw RecorderError(RecorderError::Kind::encoderFailed,
                                std::string("the ") + recipe.containerName +
                                    " muxer is not available in this FFmpeg build");
        }

        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) {
            fail(RecorderError::Kind::encoderFailed, "allocate the encoder", AVERROR(ENOMEM));
        }
        codec_->sample_fmt = recipe.sampleFormat;
        codec_->sample_rate = settings.sampleRate;
        av_channel_layout_default(&codec_->ch_layout, 1);
        AVDictionary* encoderOptions = nullptr;
        switch (uploadFormat_) {
        case UploadFormat::m4a:
#ifdef AV_PROFILE_AAC_LOW // FFmpeg 6.1 and later; the FF_PROFILE_ names go with FFmpeg 8
            codec_->profile = AV_PROFILE_AAC_LOW;
#else
            codec_->profile = FF_PROFILE_AAC_LOW;
#endif
            break;
        case UploadFormat::opus:
            // The transform codec alone (CELT): it codes each band's energy explicitly, so a
            // recording measures as loud as its AAC form (within a few tenths of a dB, quiet
            // speech included). The speech codec (SILK, "voip") reads 0.8 to 1.4 dB quieter at
            // 10 to 16 kb/s, enough to move a quiet recording across the silence gate.
            av_dict_set(&encoderOptions, "application", "lowdelay", 0);
            // Free variable rate spends a fifth more than asked on speech; constrained stays
            // near the rate asked at the same level accuracy.
            av_dict_set(&encoderOptions, "vbr", "constrained", 0);
            break;
        case UploadFormat::flac:
            break;
        }
        if (recipe.defaultBitRate > 0) {
            codec_->bit_rate = settings.bitRate > 0 ? settings.bitRate : recipe.defaultBitRate;
        }
        codec_->time_base = AVRational{1, settings.sampleRate};
        if (container->flags & AVFMT_GLOBALHEADER) {
            codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        const int opened = avcodec_open2(codec_.get(), codec, &encoderOptions);
        av_dict_free(&encoderOptions); // nothing in between can throw
        if (opened < 0) {
            fail(RecorderError::Kind::encoderFailed, "open the encoder", opened);
        }

        auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
        if (ioBuffer == nullptr) {
            fail(RecorderError::Kind::encoderFailed, "allocate the output buffer", AVERROR(ENOMEM));
        }
        io_.reset(
            avio_alloc_context(ioBuffer, ioBufferSize, 1, this, nullptr,
                               avioWritePacket<LIBAVFORMAT_VERSION_MAJOR, &AudioFileWriter::writePacket>(),
                               &AudioFileWriter::seek));
        if (!io_) {
            av_free(ioBuffer);
            fail(RecorderError::Kind::encoderFailed, "allocate the output context", AVERROR(ENOMEM));
        }

        AVFormatContext* format = nullptr;
        if (int rc = avformat_alloc_output_context2(&format, container, nullptr, nullptr); rc < 0) {
            fail(RecorderError::Kind::encoderFailed, "allocate the muxer", rc);
        }
        format_.reset(format);
        format_->url = av_strdup(path_.c_str()); // names the file in FFmpeg's own messages
        format_->pb = io_.get();
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;

        AVStream* stream = avformat_new_stream(format_.get(), nullptr);
        if (stream == nullptr) {
            fail(RecorderError::Kind::encoderFailed, "add the audio track", AVERROR(ENOMEM));
        }
        if (int rc = avcodec_parameters_from_context(stream->codecpar, codec_.get()); rc < 0) {
            fail(RecorderError::Kind::encoderFailed, "describe the audio track", rc);
        }
        stream->time_base = AVRational{1, settings.sampleRate};
        AVDictionary* options = nullptr;
        if (uploadFormat_ == UploadFormat::m4a) {
            // One movie time unit per sample: the edit list that hides the encoder's priming then
            // gives the duration to the sample instead of to the millisecond.
            av_dict_set_int(&options, "movie_timescale", settings.sampleRate, 0);
        }
        const int headerResult = avformat_write_header(format_.get(), &options);
        av_dict_free(&options); // nothing in between can throw
        if (headerResult < 0) {
            fail(RecorderError::Kind::fileFailed, "write the file header", headerResult);
        }

        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) {
            fail(RecorderError::Kind::encoderFailed, "allocate the frame", AVERROR(ENOMEM));
        }
        frame_->format = codec_->sample_fmt;
        frame_->sample_rate = codec_->sample_rate;
        if (int rc = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout); rc < 0) {
            fail(RecorderError::Kind::encoderFailed, "set the frame layout", rc);
        }
        frame_->nb_samples = codec_->frame_size;
        if (int rc = av_frame_get_buffer(frame_.get(), 0); rc < 0) {
            fail(RecorderError::Kind::encoderFailed, "allocate the frame", rc);
        }
        staging_.assign(static_cast<std::size_t>(codec_->frame_size), 0.0f);
    } catch (...) {
        packet_.reset();
        frame_.reset();
        format_.reset();
        io_.reset();
        codec_.reset();
        closeFile();
        throw;
    }
}

AudioFileWriter::~AudioFileWriter() {
    closeFile();
}

void AudioFileWriter::append(std::span<const float> samples) {
    if (finished_ || failed_) {
        throw RecorderError(RecorderError::Kind::encoderFailed,
                            "cannot add audio to a finished recording file " + path_.string());
    }
    while (!samples.empty()) {
        const std::size_t n = std::min(samples.size(), staging_.size() - staged_);
        std::copy_n(samples.begin(), n, staging_.begin() + static_cast<std::ptrdiff_t>(staged_));
        staged_ += n;
        samples = samples.subspan(n);
        if (staged_ == staging_.size()) {
            encodeStaged(static_cast<int>(staged_));
        }
    }
}

void AudioFileWriter::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (failed_) {
        closeFile();
        return;
    }
    try {
        if (framesAppended_ == 0 && staged_ == 0) {
            // The muxer leaves a track without samples out of the file, and a file without an
            // audio track cannot be measured. One silent sample keeps an empty recording a valid,
            // empty-sounding one.
            staging_[0] = 0.0f;
            staged_ = 1;
        }
        if (staged_ > 0) {
            // The encoder accepts a shorter last frame and gives its packet the real duration.
            encodeStaged(static_cast<int>(staged_));
        }
        if (int rc = avcodec_send_frame(codec_.get(), nullptr); rc < 0) {
            fail(RecorderError::Kind::encoderFailed, "flush the encoder", rc);
        }
        drainPackets();
        if (int rc = av_write_trailer(format_.get()); rc < 0) {
            fail(RecorderError::Kind::fileFailed, "write the file index", rc);
        }
        avio_flush(io_.get());
        if (io_->error < 0) {
            fail(RecorderError::Kind::fileFailed, "write the file index", io_->error);
        }
    } catch (...) {
        closeFile();
        throw;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        failed_ = true;
        throw RecorderError(RecorderError::Kind::fileFailed, "could not close the recording file " +
                                                                 path_.string() + ": " +
                                                                 std::strerror(errno));
    }
}

void AudioFileWriter::encodeStaged(int frames) {
    if (framesAppended_ == 0 && recipeOf(uploadFormat_).mirroredPreroll) {
        encodePreroll(frames);
    }
    sendFrame(framesAppended_, std::span(staging_.data(), static_cast<std::size_t>(frames)));
    framesAppended_ += frames;
    staged_ = 0;
}

// One frame before time 0, made of the first `frames` samples reflected back and forth, so the
// signal runs on without a jump into the first real frame.
void AudioFileWriter::encodePreroll(int frames) {
    const auto n = static_cast<std::size_t>(frames);
    std::vector<float> preroll(staging_.size());
    for (std::size_t k = 1; k <= preroll.size(); ++k) {
        const std::size_t i = (k - 1) % (2 * n);
        preroll[preroll.size() - k] = staging_[i < n ? i : 2 * n - 1 - i];
    }
    sendFrame(-static_cast<std::int64_t>(preroll.size()), preroll);
}

void AudioFileWriter::sendFrame(std::int64_t pts, std::span<const float> samples) {
    if (int rc = av_frame_make_writable(frame_.get()); rc < 0) {
        fail(RecorderError::Kind::encoderFailed, "prepare an audio frame", rc);
    }
    frame_->nb_samples = static_cast<int>(samples.size());
    if (codec_->sample_fmt == AV_SAMPLE_FMT_S16) {
        auto* data = reinterpret_cast<std::int16_t*>(frame_->data[0]);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float scaled = std::clamp((samples[i] + nextDither()) * 32768.0f, -32768.0f, 32767.0f);
            data[i] = static_cast<std::int16_t>(std::lrint(scaled));
        }
    } else {
        // One channel: planar and interleaved floats are laid out alike.
        auto* data = reinterpret_cast<float*>(frame_->data[0]);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            data[i] = samples[i] + nextDither();
        }
    }
    frame_->pts = pts;
    if (int rc = avcodec_send_frame(codec_.get(), frame_.get()); rc < 0) {
        fail(RecorderError::Kind::encoderFailed, "encode audio", rc);
    }
    drainPackets();
}

float AudioFileWriter::nextDither() noexcept {
    // xorshift32: cheap, allocation-free and deterministic.
    ditherState_ ^= ditherState_ << 13;
    ditherState_ ^= ditherState_ >> 17;
    ditherState_ ^= ditherState_ << 5;
    const float unit = static_cast<float>(ditherState_) / 4294967295.0f; // 0…1
    return (2.0f * unit - 1.0f) * ditherAmplitude;
}

void AudioFileWriter::drainPackets() {
    AVStream* stream = format_->streams[0];
    for (;;) {
        const int rc = avcodec_receive_packet(codec_.get(), packet_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return;
        }
        if (rc < 0) {
            fail(RecorderError::Kind::encoderFailed, "encode audio", rc);
        }
        av_packet_rescale_ts(packet_.get(), codec_->time_base, stream->time_base);
        packet_->stream_index = stream->index;
        // av_write_frame takes the packet's data and leaves the packet blank.
        if (int written = av_write_frame(format_.get(), packet_.get()); written < 0) {
            av_packet_unref(packet_.get());
            fail(RecorderError::Kind::fileFailed, "write audio", written);
        }
    }
}

void AudioFileWriter::fail(RecorderError::Kind kind, const char* step, int averror) {
    failed_ = true;
    std::string reason = writeErrno_ != 0 ? std::strerror(writeErrno_) : averrorText(averror);
    throw RecorderError(kind, std::string("could not ") + step + " of " + path_.string() + ": " + reason);
}

void AudioFileWriter::closeFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int AudioFileWriter::writePacket(void* opaque, const std::uint8_t* buffer, int size) noexcept {
    auto* self = static_cast<AudioFileWriter*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n =
            ::pwrite(self->fd_, buffer + done, static_cast<std::size_t>(size - done), self->position_ + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            self->writeErrno_ = n < 0 ? errno : ENOSPC;
            return AVERROR(self->writeErrno_);
        }
        done += static_cast<int>(n);
    }
    self->position_ += size;
    self->bytesWritten_ = std::max(self->bytesWritten_, self->position_);
    return size;
}

std::int64_t AudioFileWriter::seek(void* opaque, std::int64_t offset, int whence) noexcept {
    auto* self = static_cast<AudioFileWriter*>(opaque);
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return self->bytesWritten_;
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = self->position_ + offset;
        break;
    case SEEK_END:
        target = self->bytesWritten_ + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (target < 0) {
        return AVERROR(EINVAL);
    }
    self->position_ = target;
    return target;
}

} // namespace sorvane
