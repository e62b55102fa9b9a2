// The process's thread count and kernel set.
#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "Velkar/kernels/kernel_set.h"

namespace velkar {

void Matrix::setThreadCount(int32_t count) {
    detail::setThreadCount(count);
}

int32_t Matrix::threadCount() {
    return detail::threadCount();
}

const char* Matrix::kernelSetName() {
    return kernels::activeKernels().name;
}

}  // namespace velkar
