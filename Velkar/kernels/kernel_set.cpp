// The table of kernel sets and the run-time choice among them.
#include "Velkar/kernels/kernel_set.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "Velkar/kernels/cpu.h"
#include "Velkar/kernels/isa_kernels.h"

namespace velkar::kernels {
namespace {

bool always() noexcept {
    return true;
}

constexpr std::array kSets{
    KernelSet{
        "portable",
        always,
        kPortableGeometry,
        {productTilePortable, productEdgePortable, productDirectTilePortable,
         productDirectEdgePortable, productPanelPortable},
        expandLevelPortable,
        {factorLeafPortable, substituteLowerPortable, substituteUpperPortable, kStripPortable}},
    KernelSet{"avx2",
              cpuHasAvx2,
              kAvx2Geometry,
              {productTileAvx2, productEdgeAvx2, productDirectTileAvx2, productDirectEdgeAvx2,
               productPanelAvx2},
              expandLevelAvx2,
              {factorLeafAvx2, substituteLowerAvx2, substituteUpperAvx2, kStripAvx2}},
    // The level step stays the AVX2 one, which is bound by scattered loads, not by width.
    KernelSet{"avx512",
              cpuHasAvx512,
              kAvx512Geometry,
              {productTileAvx512, productEdgeAvx512, productDirectTileAvx512,
               productDirectEdgeAvx512, productPanelAvx512},
              expandLevelAvx2,
              {factorLeafAvx512, substituteLowerAvx512, substituteUpperAvx512, kStripAvx512}},
};

}  // namespace

std::span<const KernelSet> kernelSets() noexcept {
    return kSets;
}

std::vector<const KernelSet*> availableKernelSets() {
    std::vector<const KernelSet*> sets;
    for (const KernelSet& set : kSets)
        if (set.supported()) sets.push_back(&set);
    return sets;
}

const KernelSet& chooseKernelSet(std::span<const KernelSet> sets, const char* forced) noexcept {
    if (forced != nullptr) {
        for (const KernelSet& set : sets)
            if (std::strcmp(set.name, forced) == 0 && set.supported()) return set;
    }
    const KernelSet* widest = &sets.front();
    for (const KernelSet& set : sets)
        if (set.supported()) widest = &set;
    return *widest;
}

const KernelSet& chooseKernelSet(const char* forced) noexcept {
    return chooseKernelSet(kSets, forced);
}

const KernelSet& activeKernels() noexcept {
    static const KernelSet& active = chooseKernelSet(std::getenv("VELKAR_FORCE_ISA"));
    return active;
}

}  // namespace velkar::kernels
