#include "Velkar/kernels/cpu.h"

#include <cpuid.h>

namespace velkar::kernels {
namespace {

bool probeAvx2() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    if (!osxsave || !avx) return false;
    // The operating system must save the SSE and AVX register state (XCR0 bits 1 and 2).
    unsigned xcrLow = 0, xcrHigh = 0;
    __asm__ volatile("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
    if ((xcrLow & 0x6u) != 0x6u) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if ((ebx & bit_AVX2) == 0) return false;
    return true;
}

}  // namespace

bool cpuHasAvx2() noexcept {
    static const bool avx2 = probeAvx2();
    return avx2;
}

}  // namespace velkar::kernels
