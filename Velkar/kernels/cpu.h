// Which instruction sets the library's kernels may use on this machine.
//
// The library is compiled for baseline x86-64; kernels for wider instruction sets live in their own
// files (*_avx2.cpp, the only code compiled for AVX2) and are chosen at run time from what the CPU
// and the operating system support. Every kernel gives the same bits as the portable one, so the
// choice changes speed only.
#pragma once

namespace velkar::kernels {

enum class Isa { portable, avx2 };

// The widest instruction set that both the CPU (cpuid) and the operating system (the AVX state
// saved by xgetbv) support; found once, on first use, and safe to call from any thread.
Isa detectedIsa() noexcept;

// "portable" or "avx2".
const char* isaName(Isa isa) noexcept;

}  // namespace velkar::kernels
