#pragma once

// Shared by the fuzz entry points: a broken promise of the code under test stops the run the way
// a sanitizer finding does, so libFuzzer keeps the input and the replay test fails.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace sorvane::fuzz {

/// Aborts with `what` on standard error when `holds` is false.
inline void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

/// The input as text.
inline std::string_view bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace sorvane::fuzz
