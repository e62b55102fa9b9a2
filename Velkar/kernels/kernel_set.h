// The kernel sets: one row per instruction set, its name and its kernels, and the one place that
// picks the set the library runs.
//
// The library is compiled for baseline x86-64; a set for a wider instruction set lives in its own
// files (*_avx2.cpp and *_avx512.cpp, the only code compiled for those sets). Every set gives the
// same bits as the portable one, so the choice changes speed only.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "Velkar/kernels/elimination.h"
#include "Velkar/kernels/minors.h"
#include "Velkar/kernels/product.h"
#include "Velkar/kernels/small.h"

namespace velkar::kernels {

// The largest register tile any set may have: the drivers keep that many row pointers of C on
// the stack.
inline constexpr std::size_t kMaxTileRows = 32;
inline constexpr std::size_t kMaxTileColumns = 64;

// The shape of a set's kernels and the cache blocking its product loop starts from. Each set's
// values sit beside its kernels' declarations (isa_kernels.h); the drivers, the elimination, the
// tests and the fuzzers read them from the set. None of them changes a bit of any result.
struct KernelGeometry {
    std::size_t mr;  // rows of the register tile, 1 ... kMaxTileRows
    std::size_t nr;  // columns of the register tile, 1 ... kMaxTileColumns
    std::size_t mc;  // rows of C per packed block of A (a multiple of mr)
    std::size_t kc;  // steps of k per packed block
    std::size_t nc;  // columns of C per packed block of B (a multiple of nr)
    int levelWidth;  // doubles the level step computes per vector
};

struct KernelSet {
    const char* name;               // "portable", "avx2", "avx512"
    bool (*supported)() noexcept;   // whether this CPU and its operating system can run the set
    KernelGeometry geometry;        // the product tile, its default blocking, the level width
    ProductKernel product;          // the product's tile, edge, direct, panel and in-place kernels
    ExpandLevel expandLevel;        // one level of the determinant's subset program
    EliminationKernel elimination;  // the elimination's plain panel steps and substitutions
    SmallProduct smallProduct;      // the whole of a small product at once, or nullptr
};

// Every set, the portable one first and the widest last.
std::span<const KernelSet> kernelSets() noexcept;

// The sets this machine can run, in the order of kernelSets(): what tests, fuzzers and
// benchmarks loop over.
std::vector<const KernelSet*> availableKernelSets();

// The set of `sets` (non-empty, its first always supported) named `forced` when this machine can
// run it, else the widest one it can run, the last supported one; an unknown name, an empty one
// or nullptr is ignored.
const KernelSet& chooseKernelSet(std::span<const KernelSet> sets, const char* forced) noexcept;
// The same over kernelSets().
const KernelSet& chooseKernelSet(const char* forced) noexcept;

// The line to write to stderr when `forced` asks for a set that chooseKernelSet(sets, forced)
// does not give: a name that no set has, or a set this machine cannot run. The line names what
// was asked (its printable ASCII characters, at most 40 of them, others as '?') and the set that
// runs instead, and ends with a newline. Nothing (an empty string) for nullptr, an empty name or
// a name that is chosen. Writes at most size - 1 characters and a terminating 0 into out
// (size > 0), and returns the characters written.
std::size_t forcedSetNote(std::span<const KernelSet> sets, const char* forced, char* out,
                          std::size_t size) noexcept;

// The set the library uses: chooseKernelSet of the environment variable VELKAR_FORCE_ISA
// ("portable", "avx2" or "avx512"), read once, on first use, when forcedSetNote's line, if any,
// is written to stderr; safe to call from any thread.
const KernelSet& activeKernels() noexcept;

}  // namespace velkar::kernels
