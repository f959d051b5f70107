#include "core/audio/AudioActivityAnalyzer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace sorvane {

namespace {

/// The largest single allocation FFmpeg may make. Its own limit is 2 GiB, which a 100-byte file
/// can ask for (a WAV whose metadata chunk claims 2 GiB is read into a zeroed buffer first: seconds
/// of work and 2 GiB of memory for nothing). No audio Sorvane measures, decodes or encodes needs
/// a buffer near this size. The limit is process-wide and set once.
constexpr std::size_t maximumFFmpegAllocation = 256u * 1024u * 1024u;

void limitAllocations() {
    static std::once_flag once;
    std::call_once(once, [] { av_max_alloc(maximumFFmpegAllocation); });
}

/// At most this many frames are measured at a time, whatever the decoder hands out, so that the
/// conversion buffer stays the same size however long the recording is.
constexpr int maximumChunkFrames = 4096;

/// Containers a recording may come in. Demuxers that follow references to other files or URLs
/// (playlists, concat lists) are left out on purpose: analysing a file never opens anything else.
constexpr const char* allowedContainerFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,wav,w64,flac,ogg,mp3,aac,matroska,webm,aiff,caf,au";

// RAII owners of the FFmpeg objects.
struct FormatContextCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;

class Dictionary {
public:
    Dictionary() = default;
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    ~Dictionary() { av_dict_free(&entries_); }
    void set(const char* key, const char* value) { av_dict_set(&entries_, key, value, 0); }
    AVDictionary** address() { return &entries_; }

private:
    AVDictionary* entries_ = nullptr;
};

class ChannelLayout {
public:
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&layout_); }
    AVChannelLayout* get() { return &layout_; }

private:
    AVChannelLayout layout_{};
};

std::string errorText(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> buffer{};
    if (av_strerror(code, buffer.data(), buffer.size()) < 0) {
        return "error " + std::to_string(code);
    }
    return buffer.data();
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& reason) {
    throw AudioDecodingError("cannot analyse audio file '" + file.string() + "': " + reason);
}

/// Running sums of one analysis, in 64-bit floats.
struct Accumulator {
    std::int64_t totalFrames = 0;
    std::int64_t sampleCount = 0;
    double sumOfSquares = 0.0;
    double peak = 0.0;

    void addChannel(const float* samples, int frameCount) {
        // Four independent lanes let the compiler use vector instructions; each square is still
        // formed and summed in 64 bits. The peak is exact in 32 bits (|s| of a float is a float) and
        // a NaN sample never becomes the peak.
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        float peaks[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        int i = 0;
        for (; i + 4 <= frameCount; i += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                const float sample = samples[i + lane];
                const double s = sample;
                sums[lane] += s * s;
                const float magnitude = std::fabs(sample);
                peaks[lane] = magnitude > peaks[lane] ? magnitude : peaks[lane];
            }
        }
        for (; i < frameCount; ++i) {
            const double s = samples[i];
            sums[0] += s * s;
            const float magnitude = std::fabs(samples[i]);
            peaks[0] = magnitude > peaks[0] ? magnitude : peaks[0];
        }
        sumOfSquares += (sums[0] + sums[1]) + (sums[2] + sums[3]);
        for (float lanePeak : peaks) {
            if (lanePeak > peak) {
                peak = lanePeak;
            }
        }
        sampleCount += frameCount;
    }

    /// Only frames in [rangeStart, rangeEnd) are measured; the whole file by default.
    std::int64_t rangeStart = 0;
    std::int64_t rangeEnd = std::numeric_limits<std::int64_t>::max();

    /// addChannel for the frames of `samples` (the first being frame `firstFrame` of the
    /// recording) that lie in the range.
    void addChannelInRange(const float* samples, int frameCount, std::int64_t firstFrame) {
        const std::int64_t begin = std::max(firstFrame, rangeStart);
        const std::int64_t end = std::min(firstFrame + frameCount, rangeEnd);
        if (begin < end) {
            addChannel(samples + (begin - firstFrame), static_cast<int>(end - begin));
        }
    }

    static double level(double value) { return value > 0.0 ? 20.0 * std::log10(value) : -160.0; }

    AudioActivitySummary summary(double sampleRate) const {
        AudioActivitySummary result;
        result.durationSeconds = static_cast<double>(totalFrames) / sampleRate;
        result.rmsDBFS =
            sampleCount < 1 ? -160.0 : level(std::sqrt(sumOfSquares / static_cast<double>(sampleCount)));
        result.peakDBFS = level(peak);
        return result;
    }
};

/// The levels of many parts of a recording from one pass. The parts' ends cut the recording into
/// pieces; each sample is measured once, into its piece, and a part's levels are those of its
/// pieces, gathered through a segment tree: the pass costs the same whatever the number of parts,
/// and each part then costs a logarithm of it. All the sums are of squares, so gathering them
/// never cancels: a silent part after a loud one is still exactly -160.
class PartLevels {
public:
    using Part = std::pair<std::int64_t, std::int64_t>; ///< frames [first, end)

    void prepare(std::vector<Part> parts) {
        parts_ = std::move(parts);
        for (const Part& part : parts_) {
            if (part.first < part.second) {
                bounds_.push_back(part.first);
                bounds_.push_back(part.second);
            }
        }
        std::sort(bounds_.begin(), bounds_.end());
        bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
        pieces_.assign(bounds_.empty() ? 0 : bounds_.size() - 1, Accumulator{});
    }

    /// The samples of one channel, the first being frame `firstFrame` of the recording.
    void add(const float* samples, int frameCount, std::int64_t firstFrame) {
        if (pieces_.empty()) {
            return;
        }
        const std::int64_t last = firstFrame + frameCount;
        const auto after = std::upper_bound(bounds_.begin(), bounds_.end(), firstFrame);
        std::size_t piece =
            after == bounds_.begin() ? 0 : static_cast<std::size_t>(after - bounds_.begin()) - 1;
        for (; piece < pieces_.size() && bounds_[piece] < last; ++piece) {
            const std::int64_t begin = std::max(firstFrame, bounds_[piece]);
            const std::int64_t end = std::min(last, bounds_[piece + 1]);
            if (begin < end) {
                pieces_[piece].addChannel(samples + (begin - firstFrame), static_cast<int>(end - begin));
            }
        }
    }

    /// Each part's levels, in the order of prepare(); the duration is the whole recording's.
    std::vector<AudioActivitySummary> summaries(std::int64_t totalFrames, double sampleRate) const {
        const std::size_t count = pieces_.size();
        std::vector<Accumulator> tree(2 * count);
        std::copy(pieces_.begin(), pieces_.end(), tree.begin() + static_cast<std::ptrdiff_t>(count));
        for (std::size_t node = count; node-- > 1;) {
            tree[node] = tree[2 * node];
            merge(tree[node], tree[2 * node + 1]);
        }
        const auto index = [this](std::int64_t frame) {
            return static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), frame) -
                                            bounds_.begin());
        };
        std::vector<AudioActivitySummary> result;
        result.reserve(parts_.size());
        for (const Part& part : parts_) {
            Accumulator levels;
            levels.totalFrames = totalFrames;
            if (part.first < part.second) {
                for (std::size_t l = index(part.first) + count, r = index(part.second) + count; l < r;
                     l /= 2, r /= 2) {
                    if (l % 2 == 1) {
                        merge(levels, tree[l++]);
                    }
                    if (r % 2 == 1) {
                        merge(levels, tree[--r]);
                    }
                }
            }
            result.push_back(levels.summary(sampleRate));
        }
        return result;
    }

private:
    static void merge(Accumulator& into, const Accumulator& piece) {
        into.sumOfSquares += piece.sumOfSquares;
        into.sampleCount += piece.sampleCount;
        into.peak = std::max(into.peak, piece.peak);
    }

    std::vector<Part> parts_;
    std::vector<std::int64_t> bounds_; ///< sorted, each once
    std::vector<Accumulator> pieces_;  ///< piece i: frames [bounds_[i], bounds_[i + 1])
};

/// Decodes one audio stream and feeds float planar chunks to the accumulator.
class Measurement {
public:
    explicit Measurement(const std::filesystem::path& file, double rangeStartSeconds = 0.0,
                         double rangeEndSeconds = std::numeric_limits<double>::infinity())
        : file_(file), rangeStartSeconds_(rangeStartSeconds), rangeEndSeconds_(rangeEndSeconds) {}
    /// Measures each of `ranges` instead of one range.
    Measurement(const std::filesystem::path& file,
                const std::vector<AudioActivityAnalyzer::TimeRange>& ranges)
        : file_(file), rangeStartSeconds_(0.0), rangeEndSeconds_(0.0), ranges_(&ranges) {}

    AudioActivitySummary run() {
        open();
        decodeAll();
        // A file that declares no usable rate still gets a finite duration, as a rate of 1.
        return accumulator_.summary(std::max(sampleRate_, 1.0));
    }

    std::vector<AudioActivitySummary> runRanges() {
        const AudioActivitySummary whole = run(); // the whole file's range is empty: no levels
        if (!sawFrame_) {
            return std::vector<AudioActivitySummary>(ranges_->size(), whole);
        }
        return parts_.summaries(accumulator_.totalFrames, std::max(sampleRate_, 1.0));
    }

private:
    void open() {
        std::error_code error;
        const auto status = std::filesystem::status(file_, error);
        if (!std::filesystem::exists(status)) {
            fail(file_, "no such file");
        }
        if (std::filesystem::is_directory(status)) {
            fail(file_, "it is a folder, not a file");
        }
        if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(file_, error) == 0 &&
            !error) {
            fail(file_, "the file is empty (0 bytes)");
        }

        limitAllocations();
        AVFormatContext* raw = avformat_alloc_context();
        if (raw == nullptr) {
            fail(file_, "out of memory");
        }
        Dictionary options;
        // Only the local file itself: a path that looks like a URL or a protocol never goes anywhere.
        options.set("protocol_whitelist", "file");
        options.set("format_whitelist", allowedContainerFormats);
        const std::string url = "file:" + file_.string();
        int rc = avformat_open_input(&raw, url.c_str(), nullptr, options.address());
        if (rc < 0) {
            // avformat_open_input frees the context on failure.
            fail(file_, "not a readable audio file (" + errorText(rc) + ")");
        }
        format_.reset(raw);

        int streamIndex = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (streamIndex < 0 || !streamIsDescribed(format_->streams[streamIndex])) {
            // Containers without a header that names the codec need a look at their packets.
            rc = avformat_find_stream_info(format_.get(), nullptr);
            if (rc < 0) {
                fail(file_, "cannot read the stream information (" + errorText(rc) + ")");
            }
            streamIndex = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        }
        if (streamIndex < 0) {
            fail(file_, "it contains no audio stream");
        }
        streamIndex_ = streamIndex;
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (static_cast<int>(i) != streamIndex_) {
                format_->streams[i]->discard = AVDISCARD_ALL;
            }
        }

        const AVStream* stream = format_->streams[streamIndex_];
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        if (decoder == nullptr) {
            fail(file_, std::string("no decoder for its audio codec '") +
                            avcodec_get_name(stream->codecpar->codec_id) + "'");
        }
        codec_.reset(avcodec_alloc_context3(decoder));
        if (!codec_) {
            fail(file_, "out of memory");
        }
        rc = avcodec_parameters_to_context(codec_.get(), stream->codecpar);
        if (rc < 0) {
            fail(file_, "cannot set up the decoder (" + errorText(rc) + ")");
        }
        codec_->pkt_timebase = stream->time_base;
        codec_->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
        rc = avcodec_open2(codec_.get(), decoder, nullptr);
        if (rc < 0) {
            fail(file_, "cannot open the decoder (" + errorText(rc) + ")");
        }
        sampleRate_ = codec_->sample_rate;
        declaredDuration_ = declaredDuration(*format_, *stream);

        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet_ || !frame_) {
            fail(file_, "out of memory");
        }
    }

    static bool isMPEG4(const AVFormatContext& format) {
        return format.iformat != nullptr && av_match_name("mov", format.iformat->name) != 0;
    }

    /// The stream's length as an MPEG-4 file's edit list gives it, in the stream's time base, or 0
    /// when there is none. Only MPEG-4 files (the format of every recording) are trusted here:
    /// their length is exact and excludes the encoder's padding at the end.
    static std::int64_t declaredDuration(const AVFormatContext& format, const AVStream& stream) {
        if (!isMPEG4(format) || stream.duration == AV_NOPTS_VALUE || stream.duration <= 0 ||
            stream.time_base.num <= 0 || stream.time_base.den <= 0) {
            return 0;
        }
        return stream.duration;
    }

    /// The declared length in frames at the decoded rate, or -1 when there is none.
    std::int64_t declaredFrames() const {
        if (declaredDuration_ <= 0 || sampleRate_ < 1.0) {
            return -1;
        }
        const AVRational frameBase{1, static_cast<int>(sampleRate_)};
        return av_rescale_q(declaredDuration_, format_->streams[streamIndex_]->time_base, frameBase);
    }

    static bool streamIsDescribed(const AVStream* stream) {
        const AVCodecParameters* parameters = stream->codecpar;
        return parameters->codec_id != AV_CODEC_ID_NONE && parameters->sample_rate > 0 &&
               parameters->ch_layout.nb_channels > 0;
    }

    void decodeAll() {
        for (;;) {
            const int rc = av_read_frame(format_.get(), packet_.get());
            if (rc == AVERROR_EOF) {
                break;
            }
            if (rc < 0) {
                fail(file_, "reading failed " + position() + " (" + errorText(rc) + ")");
            }
            if (packet_->stream_index == streamIndex_) {
                ++packetsRead_;
                if ((packet_->flags & AV_PKT_FLAG_CORRUPT) != 0) {
                    fail(file_, "its data is cut short or corrupt " + position());
                }
                int sent = avcodec_send_packet(codec_.get(), packet_.get());
                while (sent == AVERROR(EAGAIN)) {
                    // The decoder holds frames it has not handed out yet: take them, then resend.
                    receiveFrames();
                    sent = avcodec_send_packet(codec_.get(), packet_.get());
                }
                av_packet_unref(packet_.get());
                if (sent < 0) {
                    fail(file_, "decoding failed " + position() + " (" + errorText(sent) + ")");
                }
                receiveFrames();
            } else {
                av_packet_unref(packet_.get());
            }
        }
        const int flushed = avcodec_send_packet(codec_.get(), nullptr);
        if (flushed < 0 && flushed != AVERROR_EOF) {
            fail(file_, "decoding failed " + position() + " (" + errorText(flushed) + ")");
        }
        receiveFrames();

        if (isMPEG4(*format_)) {
            checkAgainstIndex();
        }
    }

    /// An MPEG-4 index lists every packet the demuxer will deliver. A file cut exactly between two
    /// packets ends without a read error, and one cut inside its index may list none at all: the
    /// counts are what tell.
    void checkAgainstIndex() const {
        const AVStream& stream = *format_->streams[streamIndex_];
        const std::int64_t indexed = avformat_index_get_entries_count(&stream);
        char text[200];
        if (indexed > 0 && packetsRead_ < indexed) {
            std::snprintf(text, sizeof text,
                          "the audio ends after %.2f s: the file holds %lld of the %lld packets its index "
                          "lists (truncated file)",
                          static_cast<double>(accumulator_.totalFrames) / std::max(sampleRate_, 1.0),
                          static_cast<long long>(packetsRead_), static_cast<long long>(indexed));
            fail(file_, text);
        }
        const bool declaresSamples =
            stream.nb_frames > 0 || (stream.duration != AV_NOPTS_VALUE && stream.duration > 0);
        if (indexed == 0 && declaresSamples) {
            fail(file_, "its index is incomplete: it declares audio but lists no packets (truncated file)");
        }
    }

    std::string position() const {
        const double rate = std::max(sampleRate_, 1.0);
        char text[64];
        std::snprintf(text, sizeof text, "after %.2f s of audio",
                      static_cast<double>(accumulator_.totalFrames) / rate);
        return text;
    }

    void receiveFrames() {
        for (;;) {
            const int rc = avcodec_receive_frame(codec_.get(), frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                return;
            }
            if (rc < 0) {
                fail(file_, "decoding failed " + position() + " (" + errorText(rc) + ")");
            }
            measure(*frame_);
            av_frame_unref(frame_.get());
        }
    }

    void measure(const AVFrame& frame) {
        if (frame.nb_samples <= 0) {
            return;
        }
        if (!sawFrame_) {
            // The decoded rate is the true one (an implicit SBR stream doubles the header's rate).
            sawFrame_ = true;
            if (frame.sample_rate > 0) {
                sampleRate_ = frame.sample_rate;
            }
            declaredFrames_ = declaredFrames();
            const auto toFrame = [&](double seconds) {
                const double index = std::floor(seconds * std::max(sampleRate_, 1.0));
                if (!(index > 0.0)) {
                    return std::int64_t{0}; // NaN and times before the start
                }
                return index >= 9.0e18 ? std::numeric_limits<std::int64_t>::max()
                                       : static_cast<std::int64_t>(index);
            };
            accumulator_.rangeStart = toFrame(rangeStartSeconds_);
            accumulator_.rangeEnd = toFrame(rangeEndSeconds_);
            if (ranges_ != nullptr) {
                std::vector<PartLevels::Part> parts;
                parts.reserve(ranges_->size());
                for (const AudioActivityAnalyzer::TimeRange& range : *ranges_) {
                    parts.emplace_back(toFrame(range.startSeconds), toFrame(range.endSeconds));
                }
                parts_.prepare(std::move(parts));
            }
        }
        int frames = frame.nb_samples;
        if (declaredFrames_ >= 0) {
            // The encoder's padding after the declared end is not part of the recording.
            const std::int64_t remaining =
                std::max<std::int64_t>(declaredFrames_ - accumulator_.totalFrames, 0);
            frames = static_cast<int>(std::min<std::int64_t>(frames, remaining));
            if (frames == 0) {
                return;
            }
        }
        const std::int64_t firstFrame = accumulator_.totalFrames;
        accumulator_.totalFrames += frames;
        const int channels = std::max(frame.ch_layout.nb_channels, 1);
        if (frame.format == AV_SAMPLE_FMT_FLTP) {
            for (int c = 0; c < channels; ++c) {
                const auto* samples = reinterpret_cast<const float*>(frame.extended_data[c]);
                for (int offset = 0; offset < frames; offset += maximumChunkFrames) {
                    addChannel(samples + offset, std::min(maximumChunkFrames, frames - offset),
                               firstFrame + offset);
                }
            }
            return;
        }
        convertAndMeasure(frame, frames, channels, firstFrame);
    }

    /// One channel's samples from frame `firstFrame` on, into the range or the parts measured.
    void addChannel(const float* samples, int frameCount, std::int64_t firstFrame) {
        accumulator_.addChannelInRange(samples, frameCount, firstFrame);
        parts_.add(samples, frameCount, firstFrame);
    }

    /// Anything other than float planar goes through libswresample, at most a chunk at a time.
    void convertAndMeasure(const AVFrame& frame, int frames, int channels, std::int64_t firstFrame) {
        prepareResampler(frame, channels);
        const int bytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame.format));
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
        const int inputPlanes = planar ? channels : 1;
        std::vector<const std::uint8_t*> input(static_cast<std::size_t>(inputPlanes));
        std::vector<std::uint8_t*> output(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            output[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(
                conversionBuffer_.data() + static_cast<std::size_t>(c) * maximumChunkFrames);
        }
        for (int offset = 0; offset < frames; offset += maximumChunkFrames) {
            const int count = std::min(maximumChunkFrames, frames - offset);
            const std::size_t byteOffset = static_cast<std::size_t>(offset) *
                                           static_cast<std::size_t>(bytesPerSample) *
                                           static_cast<std::size_t>(planar ? 1 : channels);
            for (int p = 0; p < inputPlanes; ++p) {
                input[static_cast<std::size_t>(p)] = frame.extended_data[p] + byteOffset;
            }
            const int converted =
                swr_convert(resampler_.get(), output.data(), maximumChunkFrames, input.data(), count);
            if (converted < 0) {
                fail(file_, "converting the samples failed (" + errorText(converted) + ")");
            }
            for (int c = 0; c < channels; ++c) {
                addChannel(conversionBuffer_.data() + static_cast<std::size_t>(c) * maximumChunkFrames,
                           converted, firstFrame + offset);
            }
        }
    }

    void prepareResampler(const AVFrame& frame, int channels) {
        if (resampler_ && frame.format == resamplerFormat_ && frame.sample_rate == resamplerRate_ &&
            channels == resamplerChannels_) {
            return;
        }
        ChannelLayout layout;
        if (frame.ch_layout.nb_channels > 0 && frame.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_copy(layout.get(), &frame.ch_layout);
        } else {
            av_channel_layout_default(layout.get(), channels);
        }
        const int rate = frame.sample_rate > 0 ? frame.sample_rate : 1;
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, layout.get(), AV_SAMPLE_FMT_FLTP, rate, layout.get(),
                                     static_cast<AVSampleFormat>(frame.format), rate, 0, nullptr);
        resampler_.reset(raw);
        if (rc >= 0) {
            rc = swr_init(resampler_.get());
        }
        if (rc < 0) {
            fail(file_, "cannot convert its samples to floating point (" + errorText(rc) + ")");
        }
        resamplerFormat_ = frame.format;
        resamplerRate_ = frame.sample_rate;
        resamplerChannels_ = channels;
        conversionBuffer_.assign(static_cast<std::size_t>(channels) * maximumChunkFrames, 0.0f);
    }

    const std::filesystem::path& file_;
    double rangeStartSeconds_;
    double rangeEndSeconds_;
    FormatContext format_;
    CodecContext codec_;
    Packet packet_;
    Frame frame_;
    Resampler resampler_;
    int resamplerFormat_ = AV_SAMPLE_FMT_NONE;
    int resamplerRate_ = 0;
    int resamplerChannels_ = 0;
    std::vector<float> conversionBuffer_;
    int streamIndex_ = -1;
    double sampleRate_ = 0.0;
    std::int64_t declaredDuration_ = 0;
    std::int64_t declaredFrames_ = -1;
    std::int64_t packetsRead_ = 0;
    bool sawFrame_ = false;
    Accumulator accumulator_;
    const std::vector<AudioActivityAnalyzer::TimeRange>* ranges_ = nullptr;
    PartLevels parts_;
};

} // namespace

AudioActivitySummary AudioActivityAnalyzer::analyze(const std::filesystem::path& audioFileURL) const {
    return Measurement(audioFileURL).run();
}

AudioActivitySummary AudioActivityAnalyzer::analyze(const std::filesystem::path& audioFileURL,
                                                    double startSeconds, double endSeconds) const {
    return Measurement(audioFileURL, startSeconds, endSeconds).run();
}

std::vector<AudioActivitySummary> AudioActivityAnalyzer::analyze(const std::filesystem::path& audioFileURL,
                                                                 const std::vector<TimeRange>& ranges) const {
    if (ranges.empty()) {
        return {};
    }
    return Measurement(audioFileURL, ranges).runRanges();
}

} // namespace sorvane
