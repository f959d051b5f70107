#pragma once

#include <cstddef>

namespace sorvane::test {

/// Counts the calls of the global operator new made on the current thread while it lives
/// (compile AllocationCounter.cpp into the test executable: it replaces operator new).
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
    std::size_t count() const;
};

} // namespace sorvane::test
