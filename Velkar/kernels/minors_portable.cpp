// The portable level step: the shared body compiled for baseline x86-64.
#include "Velkar/kernels/isa_kernels.h"

#define VELKAR_LEVEL_WIDTH (kPortableGeometry.levelWidth)
#include "Velkar/kernels/minors_step.h"

namespace velkar::kernels {

void expandLevelPortable(const LevelStep& step) noexcept {
    expandLevelBody(step);
}

}  // namespace velkar::kernels
