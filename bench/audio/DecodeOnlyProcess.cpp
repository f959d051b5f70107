// A whole process that only demuxes and decodes an audio file with FFmpeg: the floor for
// `sorvane analyze` in whole-process timing (it loads the same FFmpeg libraries and does the same
// decoding, and nothing else).
//
//   sorvane_bench_audio_decode_process FILE

#include "DecodeOnly.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    try {
        std::printf("frames=%lld\n", static_cast<long long>(sorvane::bench::decodeOnly(argv[1])));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
