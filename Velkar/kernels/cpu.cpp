#include "Velkar/kernels/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velkar::kernels {
namespace {

Isa probe() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return Isa::portable;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    if (!osxsave || !avx) return Isa::portable;
    // The operating system must save the SSE and AVX register state (XCR0 bits 1 and 2).
    unsigned xcrLow = 0, xcrHigh = 0;
    __asm__ volatile("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
    if ((xcrLow & 0x6u) != 0x6u) return Isa::portable;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if ((ebx & bit_AVX2) == 0) return Isa::portable;
    return Isa::avx2;
#else
    return Isa::portable;
#endif
}

}  // namespace

Isa detectedIsa() noexcept {
    static const Isa isa = probe();
    return isa;
}

const char* isaName(Isa isa) noexcept {
    return isa == Isa::avx2 ? "avx2" : "portable";
}

}  // namespace velkar::kernels
