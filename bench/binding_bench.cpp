// The C++ side of the Python module's benchmark (bench/python_bench.py): the library calls that
// the module's `a @ b` makes, timed here without Python, on the same shapes and thread counts.
//   binding_bench --benchmark_filter=product
#include <benchmark/benchmark.h>

#include <Velkar/Velkar.h>

#include "bench_util.h"

namespace {

using velkar::Matrix;

// Arguments: n (square n x n operands) and the thread count (0: every CPU).
void product(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Matrix::setThreadCount(static_cast<int32_t>(state.range(1)));
    const auto a = velkar::bench::toMatrix(velkar::bench::randomValues(size_t(n) * n, 1), n, n);
    const auto b = velkar::bench::toMatrix(velkar::bench::randomValues(size_t(n) * n, 2), n, n);
    for (auto _ : state) {
        auto c = a->multiplyMatrix(b);
        benchmark::DoNotOptimize(c);
    }
    state.counters["threads"] = Matrix::threadCount();
    Matrix::setThreadCount(1);
}

}  // namespace

BENCHMARK(product)
    ->ArgNames({"n", "threads"})
    ->Args({3, 1})
    ->Args({2000, 1})
    ->Args({2000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
