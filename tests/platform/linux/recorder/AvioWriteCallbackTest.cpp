// The AVIO write callback against both declarations of avio_alloc_context: the one of the
// libavformat installed here, and the one of libavformat 61 (FFmpeg 7), which only this file can
// stand for on a machine that has an older FFmpeg.
#include "platform/linux/recorder/AvioWriteCallback.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavformat/version_major.h>
}

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <tuple>
#include <type_traits>

namespace sorvane {
namespace {

/// avio_alloc_context as libavformat 61 declares it (FFmpeg 7.0 and 7.1).
using AvioAllocContext61 = AVIOContext* (*)(unsigned char* buffer, int buffer_size, int write_flag,
                                            void* opaque,
                                            int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                            int (*write_packet)(void* opaque, const uint8_t* buf,
                                                                int buf_size),
                                            int64_t (*seek)(void* opaque, int64_t offset, int whence));
/// avio_alloc_context as libavformat 58 to 60 declare it (FFmpeg 4.x to 6.1).
using AvioAllocContext60 = AVIOContext* (*)(unsigned char* buffer, int buffer_size, int write_flag,
                                            void* opaque,
                                            int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                            int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                                            int64_t (*seek)(void* opaque, int64_t offset, int whence));

/// The type of the sixth parameter (write_packet) of an avio_alloc_context declaration.
template <typename Function> struct WriteParameter;
template <typename Result, typename... Parameters> struct WriteParameter<Result (*)(Parameters...)> {
    using type = std::tuple_element_t<5, std::tuple<Parameters...>>;
};
template <typename Function> using WriteParameterOf = typename WriteParameter<Function>::type;

struct Seen {
    void* opaque = nullptr;
    const std::uint8_t* buffer = nullptr;
    int size = -1;
};
Seen seen;

int recordingWrite(void* opaque, const std::uint8_t* buffer, int size) noexcept {
    seen = Seen{opaque, buffer, size};
    return size / 2;
}

// The declarations this file stands in for are what the library declares.
static_assert(std::is_same_v<WriteParameterOf<AvioAllocContext61>, AvioConstWritePacket>);
static_assert(std::is_same_v<WriteParameterOf<AvioAllocContext60>, AvioMutableWritePacket>);
static_assert(!std::is_convertible_v<AvioConstWritePacket, AvioMutableWritePacket> &&
                  !std::is_convertible_v<AvioMutableWritePacket, AvioConstWritePacket>,
              "the two forms are distinct types: a callback fits only one of them");
#if LIBAVFORMAT_VERSION_MAJOR >= 61
static_assert(std::is_same_v<WriteParameterOf<decltype(&avio_alloc_context)>, AvioConstWritePacket>);
#else
static_assert(std::is_same_v<WriteParameterOf<decltype(&avio_alloc_context)>, AvioMutableWritePacket>);
#endif

// The form chosen for each libavformat fits that version's declaration.
static_assert(std::is_convertible_v<decltype(avioWritePacket<LIBAVFORMAT_VERSION_MAJOR, &recordingWrite>()),
                                    WriteParameterOf<decltype(&avio_alloc_context)>>,
              "the installed libavformat");
static_assert(std::is_convertible_v<decltype(avioWritePacket<61, &recordingWrite>()), AvioConstWritePacket>);
static_assert(std::is_convertible_v<decltype(avioWritePacket<62, &recordingWrite>()), AvioConstWritePacket>);
static_assert(
    std::is_convertible_v<decltype(avioWritePacket<60, &recordingWrite>()), AvioMutableWritePacket>);
static_assert(
    std::is_convertible_v<decltype(avioWritePacket<59, &recordingWrite>()), AvioMutableWritePacket>);

/// Stands for avio_alloc_context: keeps the write callback it is given, as FFmpeg does.
template <typename WritePacket> struct FakeAllocContext {
    static inline WritePacket kept = nullptr;
    static AVIOContext* call(unsigned char*, int, int, void*, int (*)(void*, uint8_t*, int),
                             WritePacket write, int64_t (*)(void*, int64_t, int)) {
        kept = write;
        return nullptr;
    }
};

/// Passes the callback as the recorder does and calls it back through the declared type.
template <int major, typename AllocContext>
void passAndCallBack(AllocContext allocate, WriteParameterOf<AllocContext>& kept) {
    allocate(nullptr, 0, 1, &seen, nullptr, avioWritePacket<major, &recordingWrite>(), nullptr);
    ASSERT_NE(kept, nullptr);
    std::array<std::uint8_t, 8> buffer{};
    seen = Seen{};
    EXPECT_EQ(kept(&seen, buffer.data(), 8), 4) << "the callback's result comes back";
    EXPECT_EQ(seen.opaque, &seen);
    EXPECT_EQ(seen.buffer, buffer.data());
    EXPECT_EQ(seen.size, 8);
}

TEST(AvioWriteCallbackTest, TheCallbackReachesFFmpeg7AndEarlierDeclarationsUnchanged) {
    using Fake61 = FakeAllocContext<AvioConstWritePacket>;
    using Fake60 = FakeAllocContext<AvioMutableWritePacket>;
    passAndCallBack<61, AvioAllocContext61>(&Fake61::call, Fake61::kept);
    passAndCallBack<60, AvioAllocContext60>(&Fake60::call, Fake60::kept);
}

TEST(AvioWriteCallbackTest, FromLibavformat61OnTheCallbackIsPassedItself) {
    EXPECT_EQ((avioWritePacket<61, &recordingWrite>()), &recordingWrite);
    EXPECT_NE((avioWritePacket<60, &recordingWrite>()), nullptr);
}

} // namespace
} // namespace sorvane
