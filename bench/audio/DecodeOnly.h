/*
 * Decodes one audio stream from start to end and drops the samples. decodeOnly opens the
 * container, picks the stream and opens its decoder, then alternates between sending a packet and
 * draining the frames it yields; a final null packet brings out what the decoder still holds. The
 * unique_ptrs free each FFmpeg object on return and when a later step throws.
 */
#pragma once

// The floor both audio benchmarks compare against: FFmpeg demuxing and decoding a file with nothing
// done to the samples.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace sorvane::bench {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

/// Opens the file, finds its audio stream, decodes every packet and drops the samples; returns the
/// number of frames decoded.
inline std::int64_t decodeOnly(const std::filesystem::path& file) {
    AVFormatContext* raw = nullptr;
    // A failed open leaves raw null, so throwing before the unique_ptr takes over leaks nothing.
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) {
        throw std::runtime_error("open failed");
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index < 0 || decoder == nullptr) {
        throw std::runtime_error("no audio stream");
    }
    std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(codec.get(), format->streams[index]->codecpar);
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        throw std::runtime_error("decoder failed");
    }
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::int64_t frames = 0;
    // One packet may yield no frame or several, so this receives until the decoder wants more
    // input or has ended. nb_samples counts per channel: a 1024-sample stereo frame adds 1024.
    const auto drain = [&] {
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            frames += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(codec.get(), packet.get());
            drain();
        }
        // Packets of other streams are released here too.
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(codec.get(), nullptr);
    drain();
    return frames;
}

} // namespace sorvane::bench
