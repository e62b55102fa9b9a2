// The level step compiled for AVX2 (this file alone is built with -mavx2, never with FMA): the
// same code as the portable step, four values per instruction.
#include "Velkar/kernels/isa_kernels.h"

#define VELKAR_LEVEL_WIDTH (kAvx2Geometry.levelWidth)
#include "Velkar/kernels/minors_step.h"

namespace velkar::kernels {

void expandLevelAvx2(const LevelStep& step) noexcept {
    expandLevelBody(step);
}

}  // namespace velkar::kernels
