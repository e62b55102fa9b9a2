// The AVX2 tile kernel of the product: a 6 x 8 tile of C in twelve ymm accumulators.
//
// Each step of k loads one group of B into two registers, broadcasts each of the six values of A
// in turn, and for each accumulator multiplies and then adds: vmulpd, then vaddpd, never a fused
// multiply-add. Twelve accumulators, two B registers, one broadcast and one product use all
// sixteen ymm registers. The kernel is written in assembly so that the register allocation is
// exactly this one (a compiler left to itself spills when it unrolls the step loop) and so that
// the step loops start on 64-byte boundaries. Steps run strictly in ascending k: the unrolled loop
// takes 4 of them per pass, one after the other, and a single-step loop finishes the rest.
//
// Registers: ymm0, ymm1 the group of B; ymm2 the broadcast of A; ymm3 a product; row r of the
// tile in ymm(4 + 2r) (columns 0-3) and ymm(5 + 2r) (columns 4-7).
#include "Velkar/kernels/isa_kernels.h"

namespace velkar::kernels {

static_assert(kAvx2Geometry.mr == 6 && kAvx2Geometry.nr == 8, "the AVX2 kernel holds a 6 x 8 tile");

// One step of k on the whole tile: the group of B at byte offsets b0 and b1 of %[b] into ymm0 and
// ymm1, then for each row r of the tile the value of A at address ar broadcast into ymm2,
// multiplied by each half of B and added to that row's two accumulators.
// clang-format off
#define VELKAR_TILE_ROW(ar, lo, hi)                    \
    "vbroadcastsd " ar ", %%ymm2\n\t"                  \
    "vmulpd %%ymm0, %%ymm2, %%ymm3\n\t"                \
    "vaddpd %%ymm3, %%ymm" lo ", %%ymm" lo "\n\t"      \
    "vmulpd %%ymm1, %%ymm2, %%ymm2\n\t"                \
    "vaddpd %%ymm2, %%ymm" hi ", %%ymm" hi "\n\t"
#define VELKAR_STEP(b0, b1, a0, a1, a2, a3, a4, a5)    \
    "vmovupd " b0 "(%[b]), %%ymm0\n\t"                 \
    "vmovupd " b1 "(%[b]), %%ymm1\n\t"                 \
    VELKAR_TILE_ROW(a0, "4", "5")                      \
    VELKAR_TILE_ROW(a1, "6", "7")                      \
    VELKAR_TILE_ROW(a2, "8", "9")                      \
    VELKAR_TILE_ROW(a3, "10", "11")                    \
    VELKAR_TILE_ROW(a4, "12", "13")                    \
    VELKAR_TILE_ROW(a5, "14", "15")
// clang-format on

void productTileAvx2(std::size_t depth, const double* a, const double* b, double* const* c,
                     bool accumulate) noexcept {
    const double* row = nullptr;
    std::size_t passes = depth / 4;
    std::size_t rest = depth % 4;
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
        "test %[passes], %[passes]\n\t"
        "jz 5f\n\t"
        ".p2align 6\n"
        "1:\n\t"
        VELKAR_STEP("0", "32",
                    "0(%[a])", "8(%[a])", "16(%[a])",
                    "24(%[a])", "32(%[a])", "40(%[a])")
        VELKAR_STEP("64", "96",
                    "48(%[a])", "56(%[a])", "64(%[a])",
                    "72(%[a])", "80(%[a])", "88(%[a])")
        VELKAR_STEP("128", "160",
                    "96(%[a])", "104(%[a])", "112(%[a])",
                    "120(%[a])", "128(%[a])", "136(%[a])")
        VELKAR_STEP("192", "224",
                    "144(%[a])", "152(%[a])", "160(%[a])",
                    "168(%[a])", "176(%[a])", "184(%[a])")
        "add $192, %[a]\n\t"
        "add $256, %[b]\n\t"
        "dec %[passes]\n\t"
        "jnz 1b\n\t"
        "5:\n\t"
        "test %[rest], %[rest]\n\t"
        "jz 2f\n\t"
        ".p2align 6\n"
        "6:\n\t"
        VELKAR_STEP("0", "32",
                    "0(%[a])", "8(%[a])", "16(%[a])",
                    "24(%[a])", "32(%[a])", "40(%[a])")
        "add $48, %[a]\n\t"
        "add $64, %[b]\n\t"
        "dec %[rest]\n\t"
        "jnz 6b\n\t"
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
        : [a] "+r"(a), [b] "+r"(b), [passes] "+r"(passes), [rest] "+r"(rest), [row] "=&r"(row)
        : [c] "r"(c), [accumulate] "r"(static_cast<unsigned>(accumulate))
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
          "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// The same tile with A read in place: row r of A at a[r], B a packed column panel as above, every
// sum from +0.0. The step is the one above with the six values of A broadcast from six row
// pointers; every address is a register plus a constant (a scaled index makes the broadcasts
// slower).
void productDirectTileAvx2(std::size_t depth, const double* const* a, const double* b,
                           double* const* c) noexcept {
    const double* a0 = a[0];
    const double* a1 = a[1];
    const double* a2 = a[2];
    const double* a3 = a[3];
    const double* a4 = a[4];
    const double* a5 = a[5];
    std::size_t passes = depth / 4;
    std::size_t rest = depth % 4;
    const double* p = nullptr;
    __asm__ volatile(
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
        "test %[passes], %[passes]\n\t"
        "jz 5f\n\t"
        ".p2align 6\n"
        "1:\n\t"
        VELKAR_STEP("0", "32",
                    "(%[a0])", "(%[a1])", "(%[a2])",
                    "(%[a3])", "(%[a4])", "(%[a5])")
        VELKAR_STEP("64", "96",
                    "8(%[a0])", "8(%[a1])", "8(%[a2])",
                    "8(%[a3])", "8(%[a4])", "8(%[a5])")
        VELKAR_STEP("128", "160",
                    "16(%[a0])", "16(%[a1])", "16(%[a2])",
                    "16(%[a3])", "16(%[a4])", "16(%[a5])")
        VELKAR_STEP("192", "224",
                    "24(%[a0])", "24(%[a1])", "24(%[a2])",
                    "24(%[a3])", "24(%[a4])", "24(%[a5])")
        "add $32, %[a0]\n\t"
        "add $32, %[a1]\n\t"
        "add $32, %[a2]\n\t"
        "add $32, %[a3]\n\t"
        "add $32, %[a4]\n\t"
        "add $32, %[a5]\n\t"
        "add $256, %[b]\n\t"
        "dec %[passes]\n\t"
        "jnz 1b\n\t"
        "5:\n\t"
        "test %[rest], %[rest]\n\t"
        "jz 2f\n\t"
        ".p2align 6\n"
        "6:\n\t"
        VELKAR_STEP("0", "32",
                    "(%[a0])", "(%[a1])", "(%[a2])",
                    "(%[a3])", "(%[a4])", "(%[a5])")
        "add $8, %[a0]\n\t"
        "add $8, %[a1]\n\t"
        "add $8, %[a2]\n\t"
        "add $8, %[a3]\n\t"
        "add $8, %[a4]\n\t"
        "add $8, %[a5]\n\t"
        "add $64, %[b]\n\t"
        "dec %[rest]\n\t"
        "jnz 6b\n\t"
        "2:\n\t"
        "mov 0(%[c]), %[p]\n\t"
        "vmovupd %%ymm4, (%[p])\n\t"
        "vmovupd %%ymm5, 32(%[p])\n\t"
        "mov 8(%[c]), %[p]\n\t"
        "vmovupd %%ymm6, (%[p])\n\t"
        "vmovupd %%ymm7, 32(%[p])\n\t"
        "mov 16(%[c]), %[p]\n\t"
        "vmovupd %%ymm8, (%[p])\n\t"
        "vmovupd %%ymm9, 32(%[p])\n\t"
        "mov 24(%[c]), %[p]\n\t"
        "vmovupd %%ymm10, (%[p])\n\t"
        "vmovupd %%ymm11, 32(%[p])\n\t"
        "mov 32(%[c]), %[p]\n\t"
        "vmovupd %%ymm12, (%[p])\n\t"
        "vmovupd %%ymm13, 32(%[p])\n\t"
        "mov 40(%[c]), %[p]\n\t"
        "vmovupd %%ymm14, (%[p])\n\t"
        "vmovupd %%ymm15, 32(%[p])\n\t"
        "vzeroupper\n\t"
        : [passes] "+r"(passes), [rest] "+r"(rest), [p] "+r"(p), [b] "+r"(b), [a0] "+r"(a0),
          [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [a4] "+r"(a4), [a5] "+r"(a5)
        : [c] "r"(c)
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
          "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

#undef VELKAR_STEP
#undef VELKAR_TILE_ROW

}  // namespace velkar::kernels
