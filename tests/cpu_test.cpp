// The run-time choice of kernels.
#include "Velkar/kernels/cpu.h"

#include <gtest/gtest.h>

#include <string>

namespace velkar::kernels {
namespace {

TEST(Cpu, DetectionIsStableAndNamed) {
    const Isa first = detectedIsa();
    EXPECT_EQ(detectedIsa(), first);
    const std::string name = isaName(first);
    EXPECT_TRUE(name == "avx2" || name == "portable");
    EXPECT_STREQ(isaName(Isa::portable), "portable");
    EXPECT_STREQ(isaName(Isa::avx2), "avx2");
#if defined(__x86_64__)
    // Every machine this suite runs on supports AVX2 if __builtin_cpu_supports says so.
    EXPECT_EQ(first == Isa::avx2, __builtin_cpu_supports("avx2") != 0);
#endif
}

}  // namespace
}  // namespace velkar::kernels
