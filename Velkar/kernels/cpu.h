// What the CPU and its operating system support, for the kernel table's choice.
#pragma once

namespace velkar::kernels {

// Whether both the CPU (cpuid) and the operating system (the AVX state saved by xgetbv) support
// AVX2; found once, on first use, and safe to call from any thread.
bool cpuHasAvx2() noexcept;

// Whether the CPU has AVX-512 F and AVX2 (cpuid) and the operating system saves the whole vector
// state: SSE, AVX, the opmask registers and both halves of the 32 zmm registers (XCR0 bits 1, 2
// and 5 to 7). Found once, on first use, and safe to call from any thread.
bool cpuHasAvx512() noexcept;

}  // namespace velkar::kernels
