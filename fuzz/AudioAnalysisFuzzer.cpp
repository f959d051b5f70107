// The analysis of a finished recording, fed any file bytes. The bytes go to an anonymous memory
// file opened by path, as the analyser only takes paths; the format probe sees no file name
// extension, so every allowed container is tried on content alone.

#include "FuzzCheck.h"
#include "core/audio/AudioActivityAnalyzer.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

/// The memory file, made once per process; its path reopens it from the start.
struct MemoryFile {
    int fd = -1;
    std::string path;

    MemoryFile() {
        av_log_set_level(AV_LOG_QUIET); // the decoders' complaints about broken input are expected
        fd = ::memfd_create("sorvane-fuzz-audio", MFD_CLOEXEC);
        sorvane::fuzz::check(fd >= 0, "memfd_create failed");
        path = "/proc/self/fd/" + std::to_string(fd);
    }

    void replaceContents(const std::uint8_t* data, std::size_t size) const {
        sorvane::fuzz::check(::ftruncate(fd, 0) == 0, "ftruncate failed");
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
            sorvane::fuzz::check(n > 0, "pwrite failed");
            written += static_cast<std::size_t>(n);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    file.replaceContents(data, size);
    try {
        const sorvane::AudioActivitySummary summary = sorvane::AudioActivityAnalyzer().analyze(file.path);
        sorvane::fuzz::check(std::isfinite(summary.durationSeconds) && summary.durationSeconds >= 0.0,
                             "the duration is negative or not finite");
        // -160 dB stands for silence; a minute non-zero level may lie below it and is kept.
        sorvane::fuzz::check(!std::isnan(summary.rmsDBFS), "the RMS level is NaN");
        sorvane::fuzz::check(!std::isnan(summary.peakDBFS), "the peak level is NaN");
    } catch (const sorvane::AudioDecodingError&) {
        // Not audio, or broken part-way: the documented failure.
    }
    return 0;
}
