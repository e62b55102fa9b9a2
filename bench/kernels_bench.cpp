// The one-thread kernels of every set this CPU has, on their own, with their operands in cache:
// the product's tile kernel over packed panels, and the elimination's leaf factorisation and
// substitutions. Each reports flops as items_per_second, labelled with the set. Run pinned, e.g.
//   taskset -c 5 build/bench/kernels_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Velkar/kernels/kernel_set.h"
#include "bench_util.h"

namespace {

using velkar::bench::randomValues;
namespace kernels = velkar::kernels;

struct Tile {
    std::string name;
    kernels::ProductTile tile;
    std::size_t mr, nr;
};

std::vector<Tile> tiles() {
    std::vector<Tile> t;
    for (const kernels::KernelSet* set : kernels::availableKernelSets())
        t.push_back({set->name, set->product.tile, set->geometry.mr, set->geometry.nr});
    return t;
}

// Tiles of a block of 8 panels of A by 16 panels of B at depth 256, continued from C: the packed
// block of B stays in the second-level cache, a panel of A in the first.
void tileKernel(benchmark::State& state, Tile t) {
    constexpr std::size_t kDepth = 256, kPanelsA = 8, kPanelsB = 16;
    const auto a = randomValues(kDepth * t.mr * kPanelsA, 1);
    const auto b = randomValues(kDepth * t.nr * kPanelsB, 2);
    std::vector<double> c(kPanelsA * t.mr * kPanelsB * t.nr, 0.0);
    std::vector<double*> rows(t.mr);
    for (auto _ : state)
        for (std::size_t pb = 0; pb < kPanelsB; ++pb)
            for (std::size_t pa = 0; pa < kPanelsA; ++pa) {
                for (std::size_t r = 0; r < t.mr; ++r)
                    rows[r] = c.data() + ((pa * t.mr + r) * kPanelsB + pb) * t.nr;
                t.tile(kDepth, a.data() + pa * kDepth * t.mr, b.data() + pb * kDepth * t.nr,
                       rows.data(), true);
            }
    benchmark::DoNotOptimize(c.data());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(2 * kDepth * t.mr * t.nr * kPanelsA * kPanelsB));
    state.SetLabel(t.name);
}

// A unit lower or an upper triangle of n rows, well conditioned, and 64 right-hand sides in a
// contiguous block; each pass starts from the same right-hand sides.
void substitution(benchmark::State& state, const kernels::KernelSet* set, bool lower) {
    const auto n = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kColumns = 64;
    auto t = randomValues(n * n, 1);
    for (double& x : t)
        x *= 1.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i)
        t[i * n + i] = 1.0;
    const auto b = randomValues(n * kColumns, 2);
    std::vector<double> x(b.size());
    for (auto _ : state) {
        std::copy(b.begin(), b.end(), x.begin());
        if (lower)
            set->elimination.lower(t.data(), n, n, x.data(), kColumns, kColumns);
        else
            set->elimination.upper(t.data(), n, n, x.data(), kColumns, kColumns);
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(n * n * kColumns));
    state.SetLabel(set->name);
}

// The plain factorisation of a leaf of 8 columns of n rows, column-major.
void factorLeaf(benchmark::State& state, const kernels::KernelSet* set) {
    const auto n = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kWidth = 8;
    const auto a = randomValues(n * kWidth, 3);
    std::vector<double> columns(a.size());
    std::vector<std::size_t> pivots(kWidth);
    for (auto _ : state) {
        std::copy(a.begin(), a.end(), columns.begin());
        benchmark::DoNotOptimize(
            set->elimination.factorLeaf(columns.data(), n, kWidth, pivots.data()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(n * kWidth * kWidth));
    state.SetLabel(set->name);
}

int registerAll() {
    for (const Tile& t : tiles())
        benchmark::RegisterBenchmark(("tile/" + t.name).c_str(), tileKernel, t);
    for (const kernels::KernelSet* set : kernels::availableKernelSets()) {
        const std::string name = set->name;
        benchmark::RegisterBenchmark(("lower/" + name).c_str(), substitution, set, true)
            ->Arg(100)
            ->Arg(1024);
        benchmark::RegisterBenchmark(("upper/" + name).c_str(), substitution, set, false)
            ->Arg(100)
            ->Arg(1024);
        benchmark::RegisterBenchmark(("leaf/" + name).c_str(), factorLeaf, set)->Arg(1024);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
