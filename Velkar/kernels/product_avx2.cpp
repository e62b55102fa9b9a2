// The AVX2 tile kernel of the product: a 6 x 8 tile of C in twelve ymm accumulators.
//
// Each step of k loads one group of B into two registers, broadcasts each of the six values of A
// in turn, and for each accumulator multiplies and then adds: vmulpd, then vaddpd, never a fused
// multiply-add. Twelve accumulators, two B registers, one broadcast and one product use all
// sixteen ymm registers. The kernel is written in assembly so that the register allocation is
// exactly this one (a compiler that unrolls the step loop spills) and so that the step loop
// starts on a 64-byte boundary.
//
// Registers: ymm0, ymm1 the group of B; ymm2 the broadcast of A; ymm3 a product; row r of the
// tile in ymm(4 + 2r) (columns 0-3) and ymm(5 + 2r) (columns 4-7).
#include "Velkar/kernels/product.h"

namespace velkar::kernels {

static_assert(kProductMr == 6 && kProductNr == 8, "the AVX2 kernel holds a 6 x 8 tile");

#if defined(__x86_64__)

void productTileAvx2(std::size_t depth, const double* a, const double* b, double* const* c,
                     bool accumulate) noexcept {
    const double* row = nullptr;
    __asm__ volatile(
        "test %[accumulate], %[accumulate]\n\t"
        "jz 3f\n\t"
        "mov 0(%[c]), %[row]\n\t"
        "vmovupd (%[row]), %%ymm4\n\t"
        "vmovupd 32(%[row]), %%ymm5\n\t"
        "mov 8(%[c]), %[row]\n\t"
        "vmovupd (%[row]), %%ymm6\n\t"
        "vmovupd 32(%[row]), %%ymm7\n\t"
        "mov 16(%[c]), %[row]\n\t"
        "vmovupd (%[row]), %%ymm8\n\t"
        "vmovupd 32(%[row]), %%ymm9\n\t"
        "mov 24(%[c]), %[row]\n\t"
        "vmovupd (%[row]), %%ymm10\n\t"
        "vmovupd 32(%[row]), %%ymm11\n\t"
        "mov 32(%[c]), %[row]\n\t"
        "vmovupd (%[row]), %%ymm12\n\t"
        "vmovupd 32(%[row]), %%ymm13\n\t"
        "mov 40(%[c]), %[row]\n\t"
        "vmovupd (%[row]), %%ymm14\n\t"
        "vmovupd 32(%[row]), %%ymm15\n\t"
        "jmp 4f\n\t"
        "3:\n\t"
        "vxorpd %%ymm4, %%ymm4, %%ymm4\n\t"
        "vxorpd %%ymm5, %%ymm5, %%ymm5\n\t"
        "vxorpd %%ymm6, %%ymm6, %%ymm6\n\t"
        "vxorpd %%ymm7, %%ymm7, %%ymm7\n\t"
        "vxorpd %%ymm8, %%ymm8, %%ymm8\n\t"
        "vxorpd %%ymm9, %%ymm9, %%ymm9\n\t"
        "vxorpd %%ymm10, %%ymm10, %%ymm10\n\t"
        "vxorpd %%ymm11, %%ymm11, %%ymm11\n\t"
        "vxorpd %%ymm12, %%ymm12, %%ymm12\n\t"
        "vxorpd %%ymm13, %%ymm13, %%ymm13\n\t"
        "vxorpd %%ymm14, %%ymm14, %%ymm14\n\t"
        "vxorpd %%ymm15, %%ymm15, %%ymm15\n\t"
        "4:\n\t"
        "test %[n], %[n]\n\t"
        "jz 2f\n\t"
        ".p2align 6\n"
        "1:\n\t"
        "vmovupd (%[b]), %%ymm0\n\t"
        "vmovupd 32(%[b]), %%ymm1\n\t"
        "vbroadcastsd 0(%[a]), %%ymm2\n\t"
        "vmulpd %%ymm0, %%ymm2, %%ymm3\n\t"
        "vaddpd %%ymm3, %%ymm4, %%ymm4\n\t"
        "vmulpd %%ymm1, %%ymm2, %%ymm2\n\t"
        "vaddpd %%ymm2, %%ymm5, %%ymm5\n\t"
        "vbroadcastsd 8(%[a]), %%ymm2\n\t"
        "vmulpd %%ymm0, %%ymm2, %%ymm3\n\t"
        "vaddpd %%ymm3, %%ymm6, %%ymm6\n\t"
        "vmulpd %%ymm1, %%ymm2, %%ymm2\n\t"
        "vaddpd %%ymm2, %%ymm7, %%ymm7\n\t"
        "vbroadcastsd 16(%[a]), %%ymm2\n\t"
        "vmulpd %%ymm0, %%ymm2, %%ymm3\n\t"
        "vaddpd %%ymm3, %%ymm8, %%ymm8\n\t"
        "vmulpd %%ymm1, %%ymm2, %%ymm2\n\t"
        "vaddpd %%ymm2, %%ymm9, %%ymm9\n\t"
        "vbroadcastsd 24(%[a]), %%ymm2\n\t"
        "vmulpd %%ymm0, %%ymm2, %%ymm3\n\t"
        "vaddpd %%ymm3, %%ymm10, %%ymm10\n\t"
        "vmulpd %%ymm1, %%ymm2, %%ymm2\n\t"
        "vaddpd %%ymm2, %%ymm11, %%ymm11\n\t"
        "vbroadcastsd 32(%[a]), %%ymm2\n\t"
        "vmulpd %%ymm0, %%ymm2, %%ymm3\n\t"
        "vaddpd %%ymm3, %%ymm12, %%ymm12\n\t"
        "vmulpd %%ymm1, %%ymm2, %%ymm2\n\t"
        "vaddpd %%ymm2, %%ymm13, %%ymm13\n\t"
        "vbroadcastsd 40(%[a]), %%ymm2\n\t"
        "vmulpd %%ymm0, %%ymm2, %%ymm3\n\t"
        "vaddpd %%ymm3, %%ymm14, %%ymm14\n\t"
        "vmulpd %%ymm1, %%ymm2, %%ymm2\n\t"
        "vaddpd %%ymm2, %%ymm15, %%ymm15\n\t"
        "add $48, %[a]\n\t"
        "add $64, %[b]\n\t"
        "dec %[n]\n\t"
        "jnz 1b\n\t"
        "2:\n\t"
        "mov 0(%[c]), %[row]\n\t"
        "vmovupd %%ymm4, (%[row])\n\t"
        "vmovupd %%ymm5, 32(%[row])\n\t"
        "mov 8(%[c]), %[row]\n\t"
        "vmovupd %%ymm6, (%[row])\n\t"
        "vmovupd %%ymm7, 32(%[row])\n\t"
        "mov 16(%[c]), %[row]\n\t"
        "vmovupd %%ymm8, (%[row])\n\t"
        "vmovupd %%ymm9, 32(%[row])\n\t"
        "mov 24(%[c]), %[row]\n\t"
        "vmovupd %%ymm10, (%[row])\n\t"
        "vmovupd %%ymm11, 32(%[row])\n\t"
        "mov 32(%[c]), %[row]\n\t"
        "vmovupd %%ymm12, (%[row])\n\t"
        "vmovupd %%ymm13, 32(%[row])\n\t"
        "mov 40(%[c]), %[row]\n\t"
        "vmovupd %%ymm14, (%[row])\n\t"
        "vmovupd %%ymm15, 32(%[row])\n\t"
        "vzeroupper\n\t"
        : [a] "+r"(a), [b] "+r"(b), [n] "+r"(depth), [row] "=&r"(row)
        : [c] "r"(c), [accumulate] "r"(static_cast<unsigned>(accumulate))
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
          "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

#else

// Without x86-64 there is no AVX2; the portable kernel gives the same bits.
void productTileAvx2(std::size_t depth, const double* a, const double* b, double* const* c,
                     bool accumulate) noexcept {
    productTilePortable(depth, a, b, c, accumulate);
}

#endif

}  // namespace velkar::kernels
