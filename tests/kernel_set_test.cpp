// The kernel table and the run-time choice among its sets.
#include "Velkar/kernels/kernel_set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "Velkar/kernels/cpu.h"

namespace velkar::kernels {
namespace {

TEST(KernelSets, PortableFirstAndAlwaysAvailable) {
    ASSERT_FALSE(kernelSets().empty());
    EXPECT_STREQ(kernelSets().front().name, "portable");
    const auto available = availableKernelSets();
    ASSERT_FALSE(available.empty());
    EXPECT_EQ(available.front(), &kernelSets().front());
    for (const KernelSet& set : kernelSets()) {
        EXPECT_NE(set.product.tile, nullptr) << set.name;
        EXPECT_NE(set.product.edge, nullptr) << set.name;
        EXPECT_NE(set.product.directTile, nullptr) << set.name;
        EXPECT_NE(set.product.directEdge, nullptr) << set.name;
        EXPECT_NE(set.product.panel, nullptr) << set.name;
        EXPECT_NE(set.expandLevel, nullptr) << set.name;
        EXPECT_NE(set.elimination.factorLeaf, nullptr) << set.name;
        EXPECT_NE(set.elimination.lower, nullptr) << set.name;
        EXPECT_NE(set.elimination.upper, nullptr) << set.name;
        EXPECT_GT(set.elimination.strip, 0u) << set.name;
        // The geometry the drivers rely on: a tile within their bounds, whole tiles per block.
        const KernelGeometry& g = set.geometry;
        EXPECT_TRUE(g.mr >= 1 && g.mr <= kMaxTileRows) << set.name;
        EXPECT_TRUE(g.nr >= 1 && g.nr <= kMaxTileColumns) << set.name;
        EXPECT_TRUE(g.mc >= g.mr && g.mc % g.mr == 0) << set.name;
        EXPECT_TRUE(g.nc >= g.nr && g.nc % g.nr == 0) << set.name;
        EXPECT_GE(g.kc, 1u) << set.name;
        EXPECT_TRUE(g.levelWidth >= 1 && (g.levelWidth & (g.levelWidth - 1)) == 0) << set.name;
    }
}

TEST(KernelSets, Avx2IsAvailableExactlyWhenTheCpuHasIt) {
    const auto available = availableKernelSets();
    bool avx2 = false;
    for (const KernelSet* set : available)
        avx2 = avx2 || std::string_view(set->name) == "avx2";
    EXPECT_EQ(avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(cpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
}

// The compiler's own probe checks the same CPU bits; on Linux, which saves the whole vector state
// wherever the CPU has AVX-512, the two agree.
TEST(KernelSets, Avx512IsAvailableExactlyWhenTheCpuHasIt) {
    const bool cpu = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0;
    bool listed = false;
    for (const KernelSet* set : availableKernelSets())
        listed = listed || std::string_view(set->name) == "avx512";
    EXPECT_EQ(cpuHasAvx512(), cpu);
    EXPECT_EQ(listed, cpu);
    EXPECT_TRUE(!cpuHasAvx512() || cpuHasAvx2());
}

// Without a forced name, and for a name that is unknown or that this CPU cannot run, the choice
// is the widest set available.
TEST(KernelSets, ChoiceIgnoresUnknownAndUnavailableNames) {
    const KernelSet* widest = availableKernelSets().back();
    EXPECT_EQ(&chooseKernelSet(nullptr), widest);
    EXPECT_EQ(&chooseKernelSet(""), widest);
    EXPECT_EQ(&chooseKernelSet("sse9"), widest);
    EXPECT_EQ(&chooseKernelSet("AVX2 "), widest);
    for (const KernelSet& set : kernelSets()) {
        const KernelSet& chosen = chooseKernelSet(set.name);
        if (set.supported())
            EXPECT_EQ(&chosen, &set) << set.name;
        else
            EXPECT_EQ(&chosen, widest) << set.name << " is not available here";
    }
}

bool yes() noexcept {
    return true;
}
bool no() noexcept {
    return false;
}

// A table in which the widest set is one this machine lacks: forcing it falls back.
TEST(KernelSets, ForcingASetTheCpuLacksIsIgnored) {
    const KernelSet& portable = kernelSets().front();
    const auto& p = portable;
    const KernelSet sets[] = {
        {"portable", yes, p.geometry, p.product, p.expandLevel, p.elimination},
        {"middle", yes, p.geometry, p.product, p.expandLevel, p.elimination},
        {"wide", no, p.geometry, p.product, p.expandLevel, p.elimination}};
    EXPECT_EQ(&chooseKernelSet(sets, nullptr), &sets[1]);
    EXPECT_EQ(&chooseKernelSet(sets, "wide"), &sets[1]);
    EXPECT_EQ(&chooseKernelSet(sets, "portable"), &sets[0]);
    EXPECT_EQ(&chooseKernelSet(sets, "nonsense"), &sets[1]);
}

// The suite also runs with VELKAR_FORCE_ISA=portable: the library then runs the portable set.
TEST(KernelSets, ActiveSetFollowsTheEnvironment) {
    const char* forced = std::getenv("VELKAR_FORCE_ISA");
    EXPECT_EQ(&activeKernels(), &chooseKernelSet(forced));
    if (forced != nullptr && std::string_view(forced) == "portable") {
        EXPECT_STREQ(activeKernels().name, "portable");
    }
}

}  // namespace
}  // namespace velkar::kernels
