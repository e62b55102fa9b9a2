#include "Velkar/kernels/cpu.h"

#include <cpuid.h>

namespace velkar::kernels {
namespace {

// The register state that the operating system saves on a context switch (XCR0), or 0 when it
// does not say (no OSXSAVE) or the CPU lacks AVX.
unsigned savedState() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    if (!osxsave || !avx) return 0;
    unsigned xcrLow = 0, xcrHigh = 0;
    __asm__ volatile("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
    return xcrLow;
}

// Leaf 7's feature bits in ebx, or 0 when the CPU has no leaf 7.
unsigned extendedFeatures() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return ebx;
}

// XCR0: bit 1 the SSE state, bit 2 the upper halves of the ymm registers, bit 5 the opmask
// registers, bit 6 the upper halves of zmm0-15, bit 7 zmm16-31.
constexpr unsigned kAvxState = 0x6u;
constexpr unsigned kAvx512State = 0xE6u;

bool probeAvx2() noexcept {
    return (savedState() & kAvxState) == kAvxState && (extendedFeatures() & bit_AVX2) != 0;
}

bool probeAvx512() noexcept {
    const unsigned features = extendedFeatures();
    return (savedState() & kAvx512State) == kAvx512State && (features & bit_AVX2) != 0 &&
           (features & bit_AVX512F) != 0;
}

}  // namespace

bool cpuHasAvx2() noexcept {
    static const bool avx2 = probeAvx2();
    return avx2;
}

bool cpuHasAvx512() noexcept {
    static const bool avx512 = probeAvx512();
    return avx512;
}

}  // namespace velkar::kernels
