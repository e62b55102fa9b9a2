// The huge-page hint.
#include "Velkar/detail/buffers.h"

#include <cstdint>

#include <sys/mman.h>

namespace velkar::detail {

void adviseHugePages(void* p, std::size_t bytes) noexcept {
    const auto first = reinterpret_cast<uintptr_t>(p);
    // Start rounds up and end rounds down, so only whole huge pages count: 4 MiB from address 3
    // MiB gives [4 MiB, 6 MiB).
    const uintptr_t begin = (first + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
    const uintptr_t end = (first + bytes) & ~uintptr_t{kHugePageBytes - 1};
    // With no whole huge page inside, end can fall below begin and the unsigned difference would
    // wrap.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace velkar::detail
