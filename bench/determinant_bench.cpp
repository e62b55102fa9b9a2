// Determinant and inverse by the exact cofactor expansion, with Eigen's LU determinant and
// inverse in the same run for scale (Eigen rounds differently: a time reference only).
//
//   taskset -c <core> build/bench/determinant_bench
//   build/bench/determinant_bench --benchmark_filter=Threads   (1 thread and every CPU)
//
// "per_madd" is the time per multiply-add of the expansion: n * 2^(n - 1) for a determinant.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/drivers/minors.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/minors.h"

#if VELKAR_HAVE_EIGEN
#include <Eigen/Dense>
#endif

namespace {

using velkar::Grid;
using velkar::Matrix;
using velkar::MatrixPtr;

Grid randomGrid(int n) {
    std::mt19937_64 rng(42 + static_cast<uint64_t>(n));
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Grid g(static_cast<std::size_t>(n), velkar::Row(static_cast<std::size_t>(n)));
    for (auto& row : g)
        for (double& x : row)
            x = value(rng);
    return g;
}

double determinantMadds(int n) {
    return static_cast<double>(n) * static_cast<double>(uint64_t{1} << (n - 1));
}

void perMadd(benchmark::State& state, double madds) {
    state.counters["per_madd"] = benchmark::Counter(
        madds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void VelkarDeterminant(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const MatrixPtr m = Matrix::initWithArray(randomGrid(n), n, n);
    for (auto _ : state)
        benchmark::DoNotOptimize(m->getDeterminant());
    perMadd(state, determinantMadds(n));
}

// The kernel with a given instruction set, without the copy out of the grid.
void KernelDeterminant(benchmark::State& state, const velkar::kernels::KernelSet* set) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> a;
    for (const auto& row : randomGrid(n))
        a.insert(a.end(), row.begin(), row.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(velkar::drivers::expansionDeterminant(a, n, set->expandLevel));
    perMadd(state, determinantMadds(n));
}

// The determinant and the inverse on one thread and on every CPU of the affinity mask
// (threads 0), through the library.
void VelkarDeterminantThreads(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const MatrixPtr m = Matrix::initWithArray(randomGrid(n), n, n);
    Matrix::setThreadCount(static_cast<int32_t>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(m->getDeterminant());
    Matrix::setThreadCount(1);
    perMadd(state, determinantMadds(n));
}

void VelkarInverseThreads(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const MatrixPtr m = Matrix::initWithArray(randomGrid(n), n, n);
    Matrix::setThreadCount(static_cast<int32_t>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(m->inverse());
    Matrix::setThreadCount(1);
}

void VelkarInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const MatrixPtr m = Matrix::initWithArray(randomGrid(n), n, n);
    for (auto _ : state)
        benchmark::DoNotOptimize(m->inverse());
}

#if VELKAR_HAVE_EIGEN
Eigen::MatrixXd eigenMatrix(int n) {
    const Grid g = randomGrid(n);
    Eigen::MatrixXd m(n, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            m(r, c) = g[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
    return m;
}

void EigenDeterminant(benchmark::State& state) {
    const Eigen::MatrixXd m = eigenMatrix(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(m.determinant());
}

void EigenInverse(benchmark::State& state) {
    const Eigen::MatrixXd m = eigenMatrix(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Eigen::MatrixXd inverse = m.inverse();
        benchmark::DoNotOptimize(inverse.data());
    }
}
#endif

void determinantSizes(benchmark::internal::Benchmark* b) {
    for (int n : {10, 16, 20, 24})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

void inverseSizes(benchmark::internal::Benchmark* b) {
    for (int n : {8, 12, 16, 20})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(VelkarDeterminant)->Apply(determinantSizes);
// Small sizes too, which must cost no more with threads on than off; 30 x 30 on every CPU only
// (it takes some 10 s on one thread and 2.5 GB of tables).
BENCHMARK(VelkarDeterminantThreads)
    ->ArgNames({"n", "threads"})
    ->ArgsProduct({{4, 12, 18, 26, 28}, {1, 0}})
    ->Args({30, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VelkarInverseThreads)
    ->ArgNames({"n", "threads"})
    ->ArgsProduct({{4, 12, 18, 22, 24}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VelkarInverse)->Apply(inverseSizes);
#if VELKAR_HAVE_EIGEN
BENCHMARK(EigenDeterminant)->Apply(determinantSizes);
BENCHMARK(EigenInverse)->Apply(inverseSizes);
#endif

}  // namespace

int main(int argc, char** argv) {
    // The kernel itself, once for each kernel set this machine can run.
    for (const velkar::kernels::KernelSet* set : velkar::kernels::availableKernelSets())
        benchmark::RegisterBenchmark((std::string("KernelDeterminant/") + set->name).c_str(),
                                     KernelDeterminant, set)
            ->Apply(determinantSizes);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
