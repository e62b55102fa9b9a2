// Linked into every suite: when VELKAR_FORCE_ISA names a kernel set that this CPU or its operating
// system cannot run, the library would run another set instead, so every test of the suite
// reports itself skipped, with that reason, rather than passing on a set it did not mean to test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "Velkar/kernels/kernel_set.h"

namespace {

class ForcedSet : public ::testing::Environment {
public:
    void SetUp() override {
        const char* forced = std::getenv("VELKAR_FORCE_ISA");
        if (forced == nullptr) return;
        for (const velkar::kernels::KernelSet& set : velkar::kernels::kernelSets())
            if (std::strcmp(set.name, forced) == 0 && !set.supported())
                GTEST_SKIP() << "VELKAR_FORCE_ISA=" << forced << ": this CPU or its operating "
                             << "system lacks the " << forced << " instruction set";
    }
};

[[maybe_unused]] ::testing::Environment* const forcedSet =
    ::testing::AddGlobalTestEnvironment(new ForcedSet);

}  // namespace
