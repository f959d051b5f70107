#pragma once

#include <cstdint>

namespace sorvane {

/// A write callback for `avio_alloc_context` as libavformat 61 (FFmpeg 7) and later declare it:
/// the buffer is const.
using AvioConstWritePacket = int (*)(void* opaque, const std::uint8_t* buffer, int size);
/// The same callback as libavformat 60 (FFmpeg 6) and earlier declare it: the buffer is not
/// const, although FFmpeg never asked a callback to change it.
using AvioMutableWritePacket = int (*)(void* opaque, std::uint8_t* buffer, int size);

/// Forwards an older libavformat's call to a callback written against the const buffer.
template <int (*Write)(void*, const std::uint8_t*, int) noexcept>
int forwardAvioWrite(void* opaque, std::uint8_t* buffer, int size) noexcept {
    return Write(opaque, buffer, size);
}

/// `Write` in the form that `avio_alloc_context` of libavformat `major` takes: `Write` itself
/// from 61 on, a forwarder with a non-const buffer before. Callers pass
/// `LIBAVFORMAT_VERSION_MAJOR`, so one callback builds against FFmpeg 5, 6 and 7.
template <int major, int (*Write)(void*, const std::uint8_t*, int) noexcept>
constexpr auto avioWritePacket() noexcept {
    if constexpr (major >= 61) {
        return Write;
    } else {
        return &forwardAvioWrite<Write>;
    }
}

} // namespace sorvane
