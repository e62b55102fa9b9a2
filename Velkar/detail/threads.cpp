// The thread count and the parallel loop. For now every item runs on the calling thread.
#include "Velkar/detail/threads.h"

namespace velkar::detail {

int32_t threadCount() noexcept {
    return 1;
}

void setThreadCount(int32_t) noexcept {}

std::size_t threadsFor(double, double) noexcept {
    return 1;
}

void runParallel(std::size_t items, std::size_t, TaskFunction task, void* context) {
    for (std::size_t item = 0; item < items; ++item)
        task(context, item, 0);
}

}  // namespace velkar::detail
