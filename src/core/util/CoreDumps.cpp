#include "core/util/CoreDumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace sorvane::core_dumps {

bool disable() {
    const rlimit none{0, 0};
    return ::setrlimit(RLIMIT_CORE, &none) == 0;
}

bool makeUnreadable() {
    return disable() && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

} // namespace sorvane::core_dumps
