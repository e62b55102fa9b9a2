// The process's thread count.
#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"

namespace velkar {

void Matrix::setThreadCount(int32_t count) {
    detail::setThreadCount(count);
}

int32_t Matrix::threadCount() {
    return detail::threadCount();
}

}  // namespace velkar
