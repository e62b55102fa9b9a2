// The hand-off thresholds (detail/handoff.h): each operation that shares its work, with its
// threshold passed as nothing so that it shares any work among every thread of the count, at sizes
// around its row of the table, at 1, 2 and 5 threads. Each call follows a pause of 1 ms, so the
// workers have gone to sleep and are woken for it, as for an operation called now and then; the
// time is the call's alone. Where the 2-thread time falls below the 1-thread time is where one
// more thread pays: the work there, halved, is what a row's threshold should be. Run pinned, for
// example
//   taskset -c 10-14 build/bench/handoff_bench --benchmark_repetitions=3
// The thread count of a case is its last argument.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/drivers/elimination.h"
#include "Velkar/drivers/minors.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/text/reader.h"
#include "Velkar/text/writer.h"
#include "bench_util.h"

namespace {

using velkar::Grid;
using velkar::Matrix;
namespace drivers = velkar::drivers;
namespace kernels = velkar::kernels;
namespace text = velkar::text;
using velkar::bench::randomValues;

// Shares any work among every thread of the count.
constexpr double kAnyWork = 1e-12;

// Times call after a pause long enough for the pool's workers to fall asleep; setup runs before
// each call, untimed.
template <class Setup, class Call>
void timeAfterPause(benchmark::State& state, Setup setup, Call call) {
    Matrix::setThreadCount(static_cast<int32_t>(state.range(1)));
    for (auto _ : state) {
        setup();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    Matrix::setThreadCount(1);
}

// rows x columns of random values as a grid.
Grid randomGrid(std::size_t rows, std::size_t columns, uint64_t seed) {
    const std::vector<double> values = randomValues(rows * columns, seed);
    Grid grid(rows);
    for (std::size_t i = 0; i < rows; ++i)
        grid[i].assign(values.begin() + static_cast<std::ptrdiff_t>(i * columns),
                       values.begin() + static_cast<std::ptrdiff_t>((i + 1) * columns));
    return grid;
}

// The product of two n x n matrices (n^3 multiply-adds), through its driver.
void product(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Grid a = randomGrid(n, n, 1);
    const Grid b = randomGrid(n, n, 2);
    std::vector<std::span<const double>> left(a.begin(), a.end());
    std::vector<std::span<const double>> right(b.begin(), b.end());
    const kernels::KernelSet& set = kernels::activeKernels();
    timeAfterPause(
        state, [] {},
        [&] {
            Grid c = drivers::product(set, left, right, n, {}, kAnyWork);
            benchmark::DoNotOptimize(c);
        });
}

// The LU factorisation of an n x n matrix (about n^3 / 3 multiply-adds), through its driver.
void factorisation(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> a = randomValues(n * n, 3);
    std::vector<double> lu(n * n);
    std::vector<std::size_t> pivots(n);
    drivers::EliminationBlocking blocking;
    blocking.workPerThread = kAnyWork;
    const kernels::KernelSet& set = kernels::activeKernels();
    timeAfterPause(
        state, [&] { lu = a; },
        [&] {
            drivers::factorLu(set, lu.data(), n, n, pivots.data(), blocking);
            benchmark::DoNotOptimize(lu.data());
        });
}

// The determinant of an n x n matrix by the subset program (n 2^(n-1) multiply-adds, the largest
// level about a fifth of them), through its driver.
void levels(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> a = randomValues(static_cast<std::size_t>(n * n), 4);
    const kernels::ExpandLevel expand = kernels::activeKernels().expandLevel;
    timeAfterPause(
        state, [] {},
        [&] {
            benchmark::DoNotOptimize(
                drivers::expansionDeterminant(a, n, expand, kernels::kChosenLowColumns, kAnyWork));
        });
}

// A text of about `bytes` bytes, 100 values a line, parsed in chunks of a sixteenth of it (at most
// the library's 256 KiB).
void textRead(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const Grid grid = randomGrid(bytes / 2000 + 1, 100, 5);  // about 20 bytes a value
    const std::string all = text::formatGrid(&grid, static_cast<int32_t>(grid.size()), 100, ' ');
    const std::string_view view(all.data(), std::min(all.size(), bytes));
    const text::Chunking chunking{kAnyWork,
                                  std::clamp<std::size_t>(bytes / 16, 4096, text::kChunkBytes)};
    timeAfterPause(
        state, [] {},
        [&] {
            auto parsed = text::parseMatrixText(view, text::kMaxTextCount, nullptr, chunking);
            benchmark::DoNotOptimize(parsed);
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * view.size()));
}

// `values` values, 100 a row, formatted as text.
void textWrite(benchmark::State& state) {
    const auto values = static_cast<std::size_t>(state.range(0));
    const Grid grid = randomGrid(values / 100, 100, 6);
    timeAfterPause(
        state, [] {},
        [&] {
            std::string out =
                text::formatGrid(&grid, static_cast<int32_t>(grid.size()), 100, ' ', kAnyWork);
            benchmark::DoNotOptimize(out);
        });
}

void threadCounts(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> sizes) {
    for (const int64_t size : sizes)
        for (const int64_t threads : {1, 2, 5})
            b->Args({size, threads});
    // A fixed count of calls: each one pauses first, so a time-based count would mostly sleep.
    b->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(product)->Apply([](auto* b) { threadCounts(b, {32, 48, 64, 80, 96, 128, 160}); });
BENCHMARK(factorisation)->Apply([](auto* b) {
    threadCounts(b, {64, 96, 128, 160, 192, 256, 320, 384});
});
BENCHMARK(levels)->Apply([](auto* b) { threadCounts(b, {12, 13, 14, 15, 16, 17, 18}); });
BENCHMARK(textRead)->Apply([](auto* b) {
    threadCounts(b, {1 << 14, 1 << 15, 1 << 16, 1 << 17, 1 << 18, 1 << 20, 1 << 22});
});
BENCHMARK(textWrite)->Apply([](auto* b) {
    threadCounts(b, {1 << 8, 1 << 9, 1 << 10, 1 << 11, 1 << 12, 1 << 14, 1 << 16});
});

}  // namespace

BENCHMARK_MAIN();
