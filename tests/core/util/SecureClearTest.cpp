#include "core/util/SecureClear.h"

#include "core/util/CoreDumps.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace sorvane {
namespace {

/// Hands out memory as std::allocator does and keeps the bytes each buffer held when it was given
/// back: what a secret leaves in the freed memory.
template <typename T> struct RecordingAllocator {
    using value_type = T;
    explicit RecordingAllocator(std::vector<std::string>& buffers) : released(&buffers) {}
    template <typename U> RecordingAllocator(const RecordingAllocator<U>& other) : released(other.released) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        released->emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U> bool operator==(const RecordingAllocator<U>& other) const {
        return released == other.released;
    }
    std::vector<std::string>* released;
};

using RecordedString = std::basic_string<char, std::char_traits<char>, RecordingAllocator<char>>;

bool allZero(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

const std::string secret = "gsk_secureClearTest_9fQ2mX7tLw4R";

// What goes back to the allocator holds zeros only: the value, and what a longer earlier value
// left in the capacity beyond it. Without the clearing the freed buffer holds the secret, which is
// what the test looks at.
TEST(SecureClearTest, TheFreedBufferOfAStringHoldsNothingOfTheSecret) {
    struct Case {
        const char* name;
        bool cleared;
        void (*shape)(RecordedString&);
    };
    const Case cases[] = {
        {"the secret as it is", true, [](RecordedString&) {}},
        {"a shorter value over it", true, [](RecordedString& s) { s.resize(3); }},
        {"not cleared", false, [](RecordedString&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> released;
        {
            RecordedString text(secret.begin(), secret.end(), RecordingAllocator<char>(released));
            c.shape(text);
            if (c.cleared) {
                secureClear(text);
                EXPECT_TRUE(text.empty());
            }
        }
        ASSERT_EQ(released.size(), 1u);
        EXPECT_GT(released.front().size(), secret.size());
        if (c.cleared) {
            EXPECT_TRUE(allZero(released.front()));
        } else {
            EXPECT_NE(released.front().find(secret), std::string::npos);
        }
    }
}

// A secret read in pieces grows its buffer several times: no buffer given back on the way holds
// any of it (a plain append leaves a copy in each).
TEST(SecureClearTest, ASecretAppendedInPiecesLeavesNothingInTheBuffersItOutgrew) {
    for (const bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "secureAppend" : "append");
        std::vector<std::string> released;
        {
            RecordedString text{RecordingAllocator<char>(released)};
            for (std::size_t at = 0; at < secret.size(); at += 4) {
                const std::string_view piece = std::string_view(secret).substr(at, 4);
                if (secure) {
                    secureAppend(text, piece);
                } else {
                    text.append(piece);
                }
            }
            EXPECT_EQ(std::string(text.begin(), text.end()), secret);
            secureClear(text);
        }
        ASSERT_GE(released.size(), 2u) << "the buffer grew";
        const bool leftSomething = std::any_of(released.begin(), released.end(),
                                               [](const std::string& bytes) { return !allZero(bytes); });
        EXPECT_EQ(leftSomething, !secure);
    }
}

TEST(SecureClearTest, VectorsOptionalsAndScopesAreClearedToo) {
    {
        std::vector<std::string> released;
        {
            std::vector<unsigned char, RecordingAllocator<unsigned char>> bytes(
                secret.begin(), secret.end(), RecordingAllocator<unsigned char>(released));
            bytes.resize(4);
            secureClear(bytes);
            EXPECT_TRUE(bytes.empty());
        }
        ASSERT_EQ(released.size(), 1u);
        EXPECT_TRUE(allZero(released.front()));
    }
    {
        std::optional<std::string> key = secret;
        secureClear(key);
        EXPECT_EQ(key, std::nullopt);
        std::optional<std::string> none;
        secureClear(none);
        EXPECT_EQ(none, std::nullopt);
    }
    {
        // Left by an exception, the scope still clears.
        std::string key = secret;
        try {
            const ClearOnExit clear(key);
            throw std::runtime_error("failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(key.empty());
    }
}

/// Runs `body` in a child process: the exit status it returns (0 for success).
int inChild(int (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process made unreadable writes no core file, the kernel dumps nothing of it, and it still
// reads its own /proc entry (the front finds the full program through /proc/self/exe).
TEST(CoreDumpsTest, AnUnreadableProcessHasNoCoreLimitIsNotDumpableAndStillReadsItself) {
    EXPECT_EQ(inChild([] {
                  if (!core_dumps::disable()) {
                      return 1;
                  }
                  rlimit limit{};
                  ::getrlimit(RLIMIT_CORE, &limit);
                  if (limit.rlim_cur != 0 || limit.rlim_max != 0) {
                      return 2;
                  }
                  // The limit alone leaves the process dumpable (and readable).
                  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 ? 0 : 3;
              }),
              0);
    EXPECT_EQ(inChild([] {
                  if (!core_dumps::makeUnreadable()) {
                      return 1;
                  }
                  rlimit limit{};
                  ::getrlimit(RLIMIT_CORE, &limit);
                  if (limit.rlim_cur != 0 || limit.rlim_max != 0) {
                      return 2;
                  }
                  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
                      return 3;
                  }
                  char path[PATH_MAX];
                  return ::readlink("/proc/self/exe", path, sizeof path) > 0 ? 0 : 4;
              }),
              0);
}

} // namespace
} // namespace sorvane
