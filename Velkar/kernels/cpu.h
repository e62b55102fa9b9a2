// What the CPU and its operating system support, for the kernel table's choice.
#pragma once

namespace velkar::kernels {

// Whether both the CPU (cpuid) and the operating system (the AVX state saved by xgetbv) support
// AVX2; found once, on first use, and safe to call from any thread.
bool cpuHasAvx2() noexcept;

}  // namespace velkar::kernels
