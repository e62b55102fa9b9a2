// Work shared among threads: the hand-off cost of the parallel loop, the product against OpenBLAS
// dgemm at the same thread count, and large element-wise results, each at one thread and at every
// CPU, in one run. Run with OpenBLAS's CPU settings unset, for example
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/bench/threads_bench
// The thread count of a case is its last argument; "all" cases use every CPU of the affinity
// mask. Products report flops (2 n^3) as items_per_second; BLIS (blis.h) joins them on every CPU.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "bench_util.h"
#include "blis.h"

#if VELKAR_HAVE_OPENBLAS
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
#endif

namespace {

using velkar::Grid;
using velkar::Matrix;
using velkar::MatrixPtr;
using velkar::Row;
namespace detail = velkar::detail;

int allThreads() {
    return detail::availableCpus();
}

using velkar::bench::randomValues;
using velkar::bench::toMatrix;

int threadsOf(const benchmark::State& state, int index) {
    const auto t = static_cast<int>(state.range(index));
    return t == 0 ? allThreads() : t;
}

// An empty loop of one item per thread, timed from the call to its return. Warm: calls follow one
// another, so the workers are still spinning. Idle: each call comes after 100 ms of sleep, so the
// workers have to be woken.
void handOff(benchmark::State& state) {
    const int threads = threadsOf(state, 0);
    const bool idle = state.range(1) != 0;
    Matrix::setThreadCount(threads);
    const auto t = static_cast<std::size_t>(threads);
    detail::parallelFor(t, t, [](std::size_t, std::size_t) {});
    for (auto _ : state) {
        if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = std::chrono::steady_clock::now();
        detail::parallelFor(t, t,
                            [](std::size_t item, std::size_t) { benchmark::DoNotOptimize(item); });
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    Matrix::setThreadCount(1);
}

void setFlops(benchmark::State& state, int n) {
    const double flops = 2.0 * n * n * n;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(flops));
}

void velkarProduct(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    Matrix::setThreadCount(threadsOf(state, 1));
    const auto left = toMatrix(randomValues(std::size_t(n) * n, 1), n, n);
    const auto right = toMatrix(randomValues(std::size_t(n) * n, 2), n, n);
    for (auto _ : state) {
        auto product = left->multiplyMatrix(right);
        benchmark::DoNotOptimize(product);
    }
    setFlops(state, n);
    Matrix::setThreadCount(1);
}

#if VELKAR_HAVE_OPENBLAS
void openblasProduct(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    openblas_set_num_threads(threadsOf(state, 1));
    const auto a = randomValues(std::size_t(n) * n, 1);
    const auto b = randomValues(std::size_t(n) * n, 2);
    std::vector<double> c(std::size_t(n) * n);
    for (auto _ : state) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, a.data(), n, b.data(),
                    n, 0.0, c.data(), n);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    setFlops(state, n);
    openblas_set_num_threads(1);
}
#endif

// BLIS's pthread build on every CPU (BLIS_NUM_THREADS, set before its first call).
void blisProduct(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    setenv("BLIS_NUM_THREADS", std::to_string(allThreads()).c_str(), 0);
    const auto& blis = velkar::bench::Blis::get(true);
    if (!blis.available()) return state.SkipWithError("BLIS not found");
    const auto a = randomValues(std::size_t(n) * n, 1);
    const auto b = randomValues(std::size_t(n) * n, 2);
    std::vector<double> c(std::size_t(n) * n);
    for (auto _ : state) {
        blis.multiply(n, n, n, a.data(), b.data(), c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    setFlops(state, n);
}

// Element-wise results of n x n operands, each a fresh matrix.
void velkarAdd(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    Matrix::setThreadCount(threadsOf(state, 1));
    const auto a = toMatrix(randomValues(std::size_t(n) * n, 1), n, n);
    const auto b = toMatrix(randomValues(std::size_t(n) * n, 2), n, n);
    for (auto _ : state) {
        auto sum = a->addMatrix(b);
        benchmark::DoNotOptimize(sum);
    }
    Matrix::setThreadCount(1);
}

void velkarTranspose(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    Matrix::setThreadCount(threadsOf(state, 1));
    const auto a = toMatrix(randomValues(std::size_t(n) * n, 1), n, n);
    for (auto _ : state) {
        auto t = a->transpose();
        benchmark::DoNotOptimize(t);
    }
    Matrix::setThreadCount(1);
}

// The plain parallel loops beside them: whole rows per item, each row allocated by the thread
// that fills it, no grid limit and no shape tests.
void plainAdd(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto threads = static_cast<std::size_t>(threadsOf(state, 1));
    Matrix::setThreadCount(static_cast<int32_t>(threads));
    const auto a = toMatrix(randomValues(n * n, 1), static_cast<int>(n), static_cast<int>(n));
    const auto b = toMatrix(randomValues(n * n, 2), static_cast<int>(n), static_cast<int>(n));
    const Grid& ga = *a->matrix();
    const Grid& gb = *b->matrix();
    constexpr std::size_t kRows = 16;
    for (auto _ : state) {
        auto out = std::make_unique<Grid>(n);
        detail::parallelFor((n + kRows - 1) / kRows, threads, [&](std::size_t item, std::size_t) {
            for (std::size_t i = item * kRows; i < std::min(n, (item + 1) * kRows); ++i) {
                Row& row = (*out)[i];
                row.resize(n);
                for (std::size_t j = 0; j < n; ++j)
                    row[j] = gb[i][j] + ga[i][j];
            }
        });
        benchmark::DoNotOptimize(out);
    }
    Matrix::setThreadCount(1);
}

void plainTranspose(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto threads = static_cast<std::size_t>(threadsOf(state, 1));
    Matrix::setThreadCount(static_cast<int32_t>(threads));
    const auto a = toMatrix(randomValues(n * n, 1), static_cast<int>(n), static_cast<int>(n));
    const Grid& ga = *a->matrix();
    constexpr std::size_t kRows = 16;
    for (auto _ : state) {
        auto out = std::make_unique<Grid>(n);
        detail::parallelFor((n + kRows - 1) / kRows, threads, [&](std::size_t item, std::size_t) {
            for (std::size_t j = item * kRows; j < std::min(n, (item + 1) * kRows); ++j) {
                Row& row = (*out)[j];
                row.resize(n);
                for (std::size_t i = 0; i < n; ++i)
                    row[i] = ga[i][j];
            }
        });
        benchmark::DoNotOptimize(out);
    }
    Matrix::setThreadCount(1);
}

// Small work with threads on: it stays on the calling thread, so it costs what it does at one.
void velkarSmall(benchmark::State& state) {
    const auto op = state.range(0);
    Matrix::setThreadCount(threadsOf(state, 1));
    const auto a = toMatrix(randomValues(400, 1), 20, 20);
    const auto b = toMatrix(randomValues(400, 2), 20, 20);
    const auto d = toMatrix(randomValues(16, 3), 4, 4);
    for (auto _ : state) {
        if (op == 0) {
            auto product = a->multiplyMatrix(b);
            benchmark::DoNotOptimize(product);
        } else if (op == 1) {
            auto sum = a->addMatrix(b);
            benchmark::DoNotOptimize(sum);
        } else {
            auto det = d->getDeterminant();
            benchmark::DoNotOptimize(det);
        }
    }
    state.SetLabel(op == 0 ? "product 20" : op == 1 ? "sum 20" : "determinant 4");
    Matrix::setThreadCount(1);
}

int registerAll() {
    // Thread count 0 below stands for every CPU.
    benchmark::RegisterBenchmark("handoff", handOff)
        ->ArgsProduct({{2, 4, 0}, {0, 1}})
        ->ArgNames({"threads", "idle"})
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(50);
    for (const int n : {256, 1024, 2048, 4096}) {
        for (const int t : {1, 4, 0}) {
            if (n == 4096 && t == 4) continue;
            benchmark::RegisterBenchmark("product/velkar", velkarProduct)
                ->Args({n, t})
                ->ArgNames({"n", "threads"})
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
#if VELKAR_HAVE_OPENBLAS
            benchmark::RegisterBenchmark("product/openblas", openblasProduct)
                ->Args({n, t})
                ->ArgNames({"n", "threads"})
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
#endif
        }
        benchmark::RegisterBenchmark("product/blis", blisProduct)
            ->Args({n, 0})
            ->ArgNames({"n", "threads"})
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
    }
    for (const int t : {1, 0}) {
        using Case = std::pair<const char*, void (*)(benchmark::State&)>;
        for (const auto& [name, f] :
             {Case{"add/velkar", velkarAdd}, Case{"add/plain", plainAdd},
              Case{"transpose/velkar", velkarTranspose}, Case{"transpose/plain", plainTranspose}})
            benchmark::RegisterBenchmark(name, f)
                ->Args({4096, t})
                ->ArgNames({"n", "threads"})
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
        benchmark::RegisterBenchmark("small", velkarSmall)
            ->ArgsProduct({{0, 1, 2}, {t}})
            ->ArgNames({"op", "threads"})
            ->Unit(benchmark::kNanosecond);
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
