// Element-wise sum, scaling, transposition and block extraction against Eigen, in one run.
//
// Velkar is timed from Matrix objects in to a Matrix out, Eigen from MatrixXd in to a fresh
// MatrixXd out; each iteration makes its result and drops it, so both pay for fresh memory. Run on
// one core, for example
//   taskset -c 3 build/bench/elementwise_bench
// Each benchmark reports the bytes of its result as bytes_per_second.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Velkar/Matrix.h"
#include "bench_util.h"

#if VELKAR_HAVE_EIGEN
#include <Eigen/Dense>
#endif

namespace {

using velkar::Grid;
using velkar::Matrix;
using velkar::MatrixPtr;

using velkar::bench::randomValues;

MatrixPtr velkarMatrix(int n, uint64_t seed) {
    const auto values = randomValues(static_cast<std::size_t>(n) * n, seed);
    Grid grid(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        grid[static_cast<std::size_t>(i)].assign(values.begin() + i * n,
                                                 values.begin() + (i + 1) * n);
    return Matrix::initWithArray(grid, n, n);
}

// Each benchmark starts from an allocator that has given its free memory back to the system, so
// that what an earlier benchmark left behind does not decide whether this one finds memory ready.
void cleanStart() {
    malloc_trim(0);
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Result bytes per second, and the page faults per iteration that fresh memory cost.
void setBytes(benchmark::State& state, int64_t rows, int64_t columns, long faultsBefore) {
    state.SetBytesProcessed(state.iterations() * rows * columns * 8);
    state.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - faultsBefore),
                                                  benchmark::Counter::kAvgIterations);
}

void velkarAdd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = velkarMatrix(n, 1), b = velkarMatrix(n, 2);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        MatrixPtr c = a->addMatrix(b);
        benchmark::DoNotOptimize(c.get());
    }
    setBytes(state, n, n, faults);
}

// The same sum into memory the process has just given back, as on a first call: the allocator
// returns its free memory to the system before each iteration (not timed).
void velkarAddFresh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = velkarMatrix(n, 1), b = velkarMatrix(n, 2);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
        MatrixPtr c = a->addMatrix(b);
        benchmark::DoNotOptimize(c.get());
    }
    setBytes(state, n, n, faults);
}

void velkarScale(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = velkarMatrix(n, 1);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        MatrixPtr c = a->multiplyScalar(2.5);
        benchmark::DoNotOptimize(c.get());
    }
    setBytes(state, n, n, faults);
}

void velkarTranspose(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = velkarMatrix(n, 1);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        MatrixPtr t = a->transpose();
        benchmark::DoNotOptimize(t.get());
    }
    setBytes(state, n, n, faults);
}

void velkarBlock(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = velkarMatrix(n, 1);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        MatrixPtr s = a->getSubMatrixFromRow(n / 4, n / 4 + n / 2, n / 4, n / 4 + n / 2);
        benchmark::DoNotOptimize(s.get());
    }
    setBytes(state, n / 2, n / 2, faults);
}

#if VELKAR_HAVE_EIGEN
Eigen::MatrixXd eigenMatrix(int n, uint64_t seed) {
    const auto values = randomValues(static_cast<std::size_t>(n) * n, seed);
    return Eigen::Map<const Eigen::MatrixXd>(values.data(), n, n);
}

void eigenAdd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Eigen::MatrixXd a = eigenMatrix(n, 1), b = eigenMatrix(n, 2);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        Eigen::MatrixXd c = a + b;
        benchmark::DoNotOptimize(c.data());
    }
    setBytes(state, n, n, faults);
}

void eigenAddFresh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Eigen::MatrixXd a = eigenMatrix(n, 1), b = eigenMatrix(n, 2);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
        Eigen::MatrixXd c = a + b;
        benchmark::DoNotOptimize(c.data());
    }
    setBytes(state, n, n, faults);
}

void eigenScale(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Eigen::MatrixXd a = eigenMatrix(n, 1);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        Eigen::MatrixXd c = 2.5 * a;
        benchmark::DoNotOptimize(c.data());
    }
    setBytes(state, n, n, faults);
}

void eigenTranspose(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Eigen::MatrixXd a = eigenMatrix(n, 1);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        Eigen::MatrixXd t = a.transpose();
        benchmark::DoNotOptimize(t.data());
    }
    setBytes(state, n, n, faults);
}

void eigenBlock(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Eigen::MatrixXd a = eigenMatrix(n, 1);
    cleanStart();
    const long faults = minorFaults();
    for (auto _ : state) {
        Eigen::MatrixXd s = a.block(n / 4, n / 4, n / 2, n / 2);
        benchmark::DoNotOptimize(s.data());
    }
    setBytes(state, n / 2, n / 2, faults);
}
#endif

// Each Velkar benchmark runs beside its Eigen counterpart at the same size.
void registerAll() {
    for (const int n : {1024, 4096}) {
        const auto add = [n](const char* name, void (*fn)(benchmark::State&)) {
            benchmark::RegisterBenchmark(name, fn)->Arg(n)->Unit(benchmark::kMillisecond);
        };
        add("add/velkar", velkarAdd);
#if VELKAR_HAVE_EIGEN
        add("add/eigen", eigenAdd);
#endif
        add("add_fresh/velkar", velkarAddFresh);
#if VELKAR_HAVE_EIGEN
        add("add_fresh/eigen", eigenAddFresh);
#endif
        add("scale/velkar", velkarScale);
#if VELKAR_HAVE_EIGEN
        add("scale/eigen", eigenScale);
#endif
        add("transpose/velkar", velkarTranspose);
#if VELKAR_HAVE_EIGEN
        add("transpose/eigen", eigenTranspose);
#endif
        add("block/velkar", velkarBlock);
#if VELKAR_HAVE_EIGEN
        add("block/eigen", eigenBlock);
#endif
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
