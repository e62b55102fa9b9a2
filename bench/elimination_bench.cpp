// Solve, determinant and inverse by elimination against LAPACK (dgesv, dgetrf, dgetri of
// OpenBLAS), in one run.
//
// Velkar is timed from Matrix objects in to a Matrix (or Number) out, so copying the grid into
// the factors' buffer and building the result count against it; LAPACK is timed on its own
// contiguous column-major arrays, including the copy that keeps its input intact. LAPACK gets the
// transpose of Velkar's row-major matrix, which costs the same. One thread:
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 taskset -c 5
//       build/bench/elimination_bench
// Each benchmark reports flops (2/3 n^3 for the factorisation, 2 n^2 per right-hand side) as
// items_per_second. The "kernel" benchmarks time the factorisation alone on a prepared buffer.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/drivers/elimination.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/product.h"
#include "bench_util.h"

#if VELKAR_HAVE_OPENBLAS
extern "C" {
void openblas_set_num_threads(int);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
}
#endif

namespace {

using velkar::Grid;
using velkar::Matrix;
using velkar::MatrixPtr;

using velkar::bench::medianOf;
using velkar::bench::randomValues;
using velkar::bench::toMatrix;

double factorFlops(int n) {
    return 2.0 / 3.0 * n * n * static_cast<double>(n);
}

void setFlops(benchmark::State& state, double flops) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(flops));
}

// The solve through the portable kernels, the reference for the bits of the library's.
bool sameBitsAsPortable(const std::vector<double>& a, const std::vector<double>& b, int n,
                        const MatrixPtr& x) {
    const auto size = static_cast<std::size_t>(n);
    std::vector<double> lu = a, y = b;
    std::vector<std::size_t> pivots(size);
    const auto outcome = velkar::drivers::factorLu(velkar::kernels::kernelSets().front(), lu.data(),
                                                   size, size, pivots.data());
    if (outcome.singular) return false;
    velkar::drivers::solveLu(velkar::kernels::kernelSets().front().elimination, lu.data(), size,
                             size, pivots.data(), y.data(), 1, 1);
    for (int i = 0; i < n; ++i)
        if (std::bit_cast<uint64_t>(*x->getElementAtRow(i, 0)) !=
            std::bit_cast<uint64_t>(y[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

// Every CPU this process may run on, for the "threads:all" cases; both sides get the same count.
int allCpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Sets both libraries to the same thread count for one case, and back to one after it.
class SameThreads {
public:
    explicit SameThreads(int threads) {
        Matrix::setThreadCount(threads);
#if VELKAR_HAVE_OPENBLAS
        openblas_set_num_threads(threads);
#endif
    }
    ~SameThreads() {
        Matrix::setThreadCount(1);
#if VELKAR_HAVE_OPENBLAS
        openblas_set_num_threads(1);
#endif
    }
};

void velkarSolve(benchmark::State& state, int n, int threads, int columns) {
    const SameThreads same(threads);
    const auto values = randomValues(std::size_t(n) * n, 1);
    const auto rhs = randomValues(std::size_t(n) * columns, 2);
    const auto a = toMatrix(values, n, n);
    const auto b = toMatrix(rhs, n, columns);
    if (columns == 1 && !sameBitsAsPortable(values, rhs, n, a->solve(b)))
        state.SkipWithError("bits differ");
    for (auto _ : state) {
        auto x = a->solve(b);
        benchmark::DoNotOptimize(x);
    }
    setFlops(state, factorFlops(n) + 2.0 * n * n * static_cast<double>(columns));
    state.SetLabel(velkar::kernels::activeKernels().name);
}

// The factorisation alone, on a buffer with the library's padding, at a given panel width.
void velkarFactor(benchmark::State& state, int n, velkar::drivers::EliminationBlocking blocking) {
    const auto size = static_cast<std::size_t>(n);
    const std::size_t stride = size % 512 == 0 ? size + 8 : (size + 7) / 8 * 8;
    const auto values = randomValues(size * size, 1);
    std::vector<double> a(size * stride);
    std::vector<std::size_t> pivots(size);
    const auto& kernel = velkar::kernels::activeKernels();
    for (auto _ : state) {
        for (std::size_t i = 0; i < size; ++i)
            std::memcpy(a.data() + i * stride, values.data() + i * size, size * sizeof(double));
        const auto outcome =
            velkar::drivers::factorLu(kernel, a.data(), size, stride, pivots.data(), blocking);
        benchmark::DoNotOptimize(outcome);
        benchmark::ClobberMemory();
    }
    setFlops(state, factorFlops(n));
}

void velkarDeterminant(benchmark::State& state, int n, int threads) {
    const SameThreads same(threads);
    const auto a = toMatrix(randomValues(std::size_t(n) * n, 1), n, n);
    for (auto _ : state) {
        auto d = a->determinantByElimination();
        benchmark::DoNotOptimize(d);
    }
    setFlops(state, factorFlops(n));
}

void velkarInverse(benchmark::State& state, int n) {
    const auto a = toMatrix(randomValues(std::size_t(n) * n, 1), n, n);
    for (auto _ : state) {
        auto x = a->inverseByElimination();
        benchmark::DoNotOptimize(x);
    }
    setFlops(state, 2.0 * n * n * static_cast<double>(n));
}

void velkarCondition(benchmark::State& state, int n) {
    const auto a = toMatrix(randomValues(std::size_t(n) * n, 1), n, n);
    for (auto _ : state) {
        auto r = a->reciprocalCondition();
        benchmark::DoNotOptimize(r);
    }
    setFlops(state, factorFlops(n));
}

#if VELKAR_HAVE_OPENBLAS
void lapackSolve(benchmark::State& state, int n, int threads, int columns) {
    const SameThreads same(threads);
    const auto values = randomValues(std::size_t(n) * n, 1);
    const auto rhs = randomValues(std::size_t(n) * columns, 2);
    std::vector<double> a(values.size()), b(rhs.size());
    std::vector<int> pivots(static_cast<std::size_t>(n));
    const int count = columns;
    int info = 0;
    for (auto _ : state) {
        std::memcpy(a.data(), values.data(), values.size() * sizeof(double));
        std::memcpy(b.data(), rhs.data(), rhs.size() * sizeof(double));
        dgesv_(&n, &count, a.data(), &n, pivots.data(), b.data(), &n, &info);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    if (info != 0) state.SkipWithError("dgesv failed");
    setFlops(state, factorFlops(n) + 2.0 * n * n * static_cast<double>(columns));
}

void lapackFactor(benchmark::State& state, int n) {
    const auto values = randomValues(std::size_t(n) * n, 1);
    std::vector<double> a(values.size());
    std::vector<int> pivots(static_cast<std::size_t>(n));
    int info = 0;
    for (auto _ : state) {
        std::memcpy(a.data(), values.data(), values.size() * sizeof(double));
        dgetrf_(&n, &n, a.data(), &n, pivots.data(), &info);
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    setFlops(state, factorFlops(n));
}

void lapackDeterminant(benchmark::State& state, int n, int threads) {
    const SameThreads same(threads);
    const auto values = randomValues(std::size_t(n) * n, 1);
    std::vector<double> a(values.size());
    std::vector<int> pivots(static_cast<std::size_t>(n));
    int info = 0;
    for (auto _ : state) {
        std::memcpy(a.data(), values.data(), values.size() * sizeof(double));
        dgetrf_(&n, &n, a.data(), &n, pivots.data(), &info);
        double d = 1.0;
        for (int k = 0; k < n; ++k) {
            d *= a[static_cast<std::size_t>(k) * n + k];
            if (pivots[static_cast<std::size_t>(k)] != k + 1) d = -d;
        }
        benchmark::DoNotOptimize(d);
    }
    setFlops(state, factorFlops(n));
}

void lapackInverse(benchmark::State& state, int n) {
    const auto values = randomValues(std::size_t(n) * n, 1);
    std::vector<double> a(values.size());
    std::vector<int> pivots(static_cast<std::size_t>(n));
    const int lwork = 64 * n;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    int info = 0;
    for (auto _ : state) {
        std::memcpy(a.data(), values.data(), values.size() * sizeof(double));
        dgetrf_(&n, &n, a.data(), &n, pivots.data(), &info);
        dgetri_(&n, a.data(), &n, pivots.data(), work.data(), &lwork, &info);
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    setFlops(state, 2.0 * n * n * static_cast<double>(n));
}
#endif

// Accuracy beside LAPACK: the normwise backward error ||b - A x|| / (||A|| ||x|| + ||b||) (infinity
// norms, in long double) of both solutions of the same system, as counters; the time is that of
// Velkar's solve. Kinds: 0 random, 1 graded (rows and columns scaled over ten orders of
// magnitude), 2 ill-conditioned (the last row a 1e-13 step from a combination of two others).
std::vector<double> accuracyMatrix(int n, int kind) {
    std::vector<double> a = randomValues(std::size_t(n) * n, 7);
    const auto size = static_cast<std::size_t>(n);
    if (kind == 1)
        for (std::size_t i = 0; i < size; ++i)
            for (std::size_t j = 0; j < size; ++j)
                a[i * size + j] *= std::pow(10.0, -10.0 * static_cast<double>(i + j) / n);
    if (kind == 2) {
        const auto noise = randomValues(size, 8);
        for (std::size_t j = 0; j < size; ++j)
            a[(size - 1) * size + j] = a[j] + 0.5 * a[size + j] + 1e-13 * noise[j];
    }
    return a;
}

long double backwardError(const std::vector<double>& a, const std::vector<double>& x,
                          const std::vector<double>& b, std::size_t n) {
    long double residual = 0, normA = 0, normX = 0, normB = 0;
    for (std::size_t i = 0; i < n; ++i) {
        long double r = b[i], rowSum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            r -= static_cast<long double>(a[i * n + j]) * x[j];
            rowSum += std::fabs(static_cast<long double>(a[i * n + j]));
        }
        residual = std::max(residual, std::fabs(r));
        normA = std::max(normA, rowSum);
        normX = std::max(normX, std::fabs(static_cast<long double>(x[i])));
        normB = std::max(normB, std::fabs(static_cast<long double>(b[i])));
    }
    return residual / (normA * normX + normB);
}

void accuracy(benchmark::State& state, int n, int kind) {
    const auto size = static_cast<std::size_t>(n);
    const std::vector<double> values = accuracyMatrix(n, kind);
    const std::vector<double> rhs = randomValues(size, 9);
    const MatrixPtr a = toMatrix(values, n, n);
    const MatrixPtr b = toMatrix(rhs, n, 1);
    MatrixPtr x;
    for (auto _ : state) {
        x = a->solve(b);
        benchmark::DoNotOptimize(x);
    }
    if (!x) {
        state.SkipWithError("singular");
        return;
    }
    std::vector<double> ours(size);
    for (std::size_t i = 0; i < size; ++i)
        ours[i] = *x->getElementAtRow(static_cast<int32_t>(i), 0);
    const auto velkarError = static_cast<double>(backwardError(values, ours, rhs, size));
    state.counters["velkar_berr"] = velkarError;
#if VELKAR_HAVE_OPENBLAS
    // LAPACK is column-major: it gets the transpose of the row-major values.
    std::vector<double> columnMajor(values.size()), y = rhs;
    for (std::size_t i = 0; i < size; ++i)
        for (std::size_t j = 0; j < size; ++j)
            columnMajor[j * size + i] = values[i * size + j];
    std::vector<int> pivots(size);
    const int one = 1;
    int info = 0;
    dgesv_(&n, &one, columnMajor.data(), &n, pivots.data(), y.data(), &n, &info);
    const auto lapackError = static_cast<double>(backwardError(values, y, rhs, size));
    state.counters["lapack_berr"] = lapackError;
    state.counters["ratio"] = lapackError > 0 ? velkarError / lapackError : 0.0;
#endif
}

void registerAll() {
    for (const int n : {100, 300, 1000})
        for (const int kind : {0, 1, 2})
            benchmark::RegisterBenchmark((std::string("accuracy/") +
                                          (kind == 0   ? "random/"
                                           : kind == 1 ? "graded/"
                                                       : "ill/") +
                                          std::to_string(n))
                                             .c_str(),
                                         accuracy, n, kind)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
    for (const int n : {100, 256, 512, 1024, 2048}) {
        benchmark::RegisterBenchmark(("solve/velkar/" + std::to_string(n)).c_str(), velkarSolve, n,
                                     1, 1)
            ->Unit(benchmark::kMillisecond);
#if VELKAR_HAVE_OPENBLAS
        benchmark::RegisterBenchmark(("solve/lapack/" + std::to_string(n)).c_str(), lapackSolve, n,
                                     1, 1)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    // The determinant of a large matrix is its factorisation, against dgetrf; at one thread and
    // at every CPU (once only where every CPU is one, as under taskset -c K, so that no two cases
    // share a name).
    std::vector<int> determinantCounts{1};
    if (allCpus() > 1) determinantCounts.push_back(allCpus());
    for (const int n : {1024, 2048})
        for (const int threads : determinantCounts) {
            const std::string suffix = std::to_string(n) + (threads == 1 ? "" : "/threads:all");
            benchmark::RegisterBenchmark(("determinant/velkar/" + suffix).c_str(),
                                         velkarDeterminant, n, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
#if VELKAR_HAVE_OPENBLAS
            benchmark::RegisterBenchmark(("determinant/lapack/" + suffix).c_str(),
                                         lapackDeterminant, n, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
#endif
        }
    // The same at every CPU, both sides; real time, as the threads share the work.
    for (const int n : {1024, 2048}) {
        const std::string suffix = std::to_string(n) + "/threads:all";
        benchmark::RegisterBenchmark(("solve/velkar/" + suffix).c_str(), velkarSolve, n, allCpus(),
                                     1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
#if VELKAR_HAVE_OPENBLAS
        benchmark::RegisterBenchmark(("solve/lapack/" + suffix).c_str(), lapackSolve, n, allCpus(),
                                     1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
#endif
    }
    for (const int n : {1024, 2048}) {
        for (const std::size_t panel : {64, 128, 192, 256})
            for (const std::size_t leaf : {4, 8, 16, 32}) {
                velkar::drivers::EliminationBlocking blocking;
                blocking.panel = panel;
                blocking.leaf = leaf;
                benchmark::RegisterBenchmark(
                    ("factor/velkar_kernel/" + std::to_string(n) +
                     "/panel:" + std::to_string(panel) + "/leaf:" + std::to_string(leaf))
                        .c_str(),
                    velkarFactor, n, blocking)
                    ->Unit(benchmark::kMillisecond);
            }
#if VELKAR_HAVE_OPENBLAS
        benchmark::RegisterBenchmark(("factor/lapack/" + std::to_string(n)).c_str(), lapackFactor,
                                     n)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    for (const int n : {30, 100}) {
        benchmark::RegisterBenchmark(("determinant/velkar/" + std::to_string(n)).c_str(),
                                     velkarDeterminant, n, 1)
            ->Unit(benchmark::kMicrosecond);
#if VELKAR_HAVE_OPENBLAS
        benchmark::RegisterBenchmark(("determinant/lapack/" + std::to_string(n)).c_str(),
                                     lapackDeterminant, n, 1)
            ->Unit(benchmark::kMicrosecond);
#endif
        benchmark::RegisterBenchmark(("inverse/velkar/" + std::to_string(n)).c_str(), velkarInverse,
                                     n)
            ->Unit(benchmark::kMicrosecond);
#if VELKAR_HAVE_OPENBLAS
        benchmark::RegisterBenchmark(("inverse/lapack/" + std::to_string(n)).c_str(), lapackInverse,
                                     n)
            ->Unit(benchmark::kMicrosecond);
#endif
        benchmark::RegisterBenchmark(("condition/velkar/" + std::to_string(n)).c_str(),
                                     velkarCondition, n)
            ->Unit(benchmark::kMicrosecond);
    }
    // Large inverses: the solves of n right-hand sides cost twice the factorisation.
    for (const int n : {512, 1024, 2048}) {
        benchmark::RegisterBenchmark(("inverse/velkar/" + std::to_string(n)).c_str(), velkarInverse,
                                     n)
            ->Unit(benchmark::kMillisecond);
#if VELKAR_HAVE_OPENBLAS
        benchmark::RegisterBenchmark(("inverse/lapack/" + std::to_string(n)).c_str(), lapackInverse,
                                     n)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    // A solve of as many right-hand sides as unknowns.
    benchmark::RegisterBenchmark("solve_wide/velkar/1024x1024", velkarSolve, 1024, 1, 1024)
        ->Unit(benchmark::kMillisecond);
#if VELKAR_HAVE_OPENBLAS
    benchmark::RegisterBenchmark("solve_wide/lapack/1024x1024", lapackSolve, 1024, 1, 1024)
        ->Unit(benchmark::kMillisecond);
#endif
}

#if VELKAR_HAVE_OPENBLAS
// The paired mode: Velkar's call and LAPACK's timed in turn, one call each per round, so that both
// meet the same state of a machine whose speed moves from minute to minute. Prints each side's
// minimum and median over the rounds and Velkar's speed over LAPACK's (LAPACK's time over
// Velkar's, above 1: Velkar is faster) by the minima and by the median of the rounds' ratios.
// With threads, each side's calls start only after a pause (settle): OpenBLAS's threads spin for
// 2^28 cycles (tens of milliseconds) after each call before they sleep, and a call that starts
// while they spin shares every CPU with them, so without the pause LAPACK's spinning threads
// slowed the Velkar call after it (2048 on 15 threads: 34-50 ms against 25-28 ms alone). The
// library's workers spin for 100 us.
struct PairedCase {
    std::string name;
    std::function<void()> velkar;
    std::function<void()> lapack;
};

double secondsOf(const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runPaired(int rounds, const std::string& filter, int threads, int settleMs) {
    const SameThreads same(threads);
    std::vector<PairedCase> cases;
    for (const int n : {100, 512, 1024, 2048}) {
        const std::string size = std::to_string(n);
        const auto values =
            std::make_shared<std::vector<double>>(randomValues(std::size_t(n) * n, 1));
        const auto rhs = std::make_shared<std::vector<double>>(randomValues(std::size_t(n), 2));
        const MatrixPtr a = toMatrix(*values, n, n);
        const MatrixPtr b = toMatrix(*rhs, n, 1);
        const auto work = std::make_shared<std::vector<double>>(values->size());
        const auto column = std::make_shared<std::vector<double>>(rhs->size());
        const auto pivots = std::make_shared<std::vector<int>>(static_cast<std::size_t>(n));
        const auto inverseWork = std::make_shared<std::vector<double>>(std::size_t(64) * n);
        const auto factor = [=] {
            int info = 0;
            int order = n;
            std::memcpy(work->data(), values->data(), values->size() * sizeof(double));
            dgetrf_(&order, &order, work->data(), &order, pivots->data(), &info);
            benchmark::DoNotOptimize(work->data());
        };
        cases.push_back({"determinant/" + size,
                         [a] { benchmark::DoNotOptimize(a->determinantByElimination()); }, factor});
        cases.push_back({"solve/" + size, [a, b] { benchmark::DoNotOptimize(a->solve(b)); },
                         [=] {
                             int info = 0;
                             int order = n;
                             const int one = 1;
                             std::memcpy(work->data(), values->data(),
                                         values->size() * sizeof(double));
                             std::memcpy(column->data(), rhs->data(), rhs->size() * sizeof(double));
                             dgesv_(&order, &one, work->data(), &order, pivots->data(),
                                    column->data(), &order, &info);
                             benchmark::DoNotOptimize(column->data());
                         }});
        cases.push_back({"inverse/" + size,
                         [a] { benchmark::DoNotOptimize(a->inverseByElimination()); },
                         [=] {
                             factor();
                             int info = 0;
                             int order = n;
                             const int lwork = 64 * n;
                             dgetri_(&order, work->data(), &order, pivots->data(),
                                     inverseWork->data(), &lwork, &info);
                             benchmark::DoNotOptimize(work->data());
                         }});
    }
    const std::regex pattern(filter);
    std::printf("%-18s %12s %12s %12s %12s %10s %10s\n", "case", "velkar min", "velkar med",
                "lapack min", "lapack med", "by minima", "by pairs");
    for (const PairedCase& c : cases) {
        if (!std::regex_search(c.name, pattern)) continue;
        // Calls that take little time are repeated within a round, so each round lasts a while.
        c.velkar();
        c.lapack();
        const double once = secondsOf(c.velkar);
        const int calls = std::max(1, static_cast<int>(0.02 / std::max(once, 1e-9)));
        const auto timed = [calls, settleMs](const std::function<void()>& call) {
            std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i)
                call();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   calls;
        };
        const velkar::bench::InTurn t = velkar::bench::inTurn(
            rounds, [&] { return timed(c.velkar); }, [&] { return timed(c.lapack); });
        const std::vector<double>& v = t.first;
        const std::vector<double>& l = t.second;
        const double vMin = *std::min_element(v.begin(), v.end());
        const double lMin = *std::min_element(l.begin(), l.end());
        std::printf("%-18s %12.4f %12.4f %12.4f %12.4f %10.3f %10.3f\n", c.name.c_str(), vMin * 1e3,
                    medianOf(v) * 1e3, lMin * 1e3, medianOf(l) * 1e3, lMin / vMin,
                    medianOf(t.ratios));
    }
    std::printf("(times in ms; threads: %d; pause before each side: %d ms; kernel set: %s)\n",
                threads, settleMs, velkar::kernels::activeKernels().name);
    return 0;
}
#endif

}  // namespace

// --paired=ROUNDS [--cases=REGEX] [--threads=N] [--settle=MS]: the paired mode above instead of
// the benchmarks (cases named determinant/N, solve/N, inverse/N for N = 100, 512, 1024, 2048);
// the pause before each side is MS milliseconds, 250 by default with more than one thread.
int main(int argc, char** argv) {
    int rounds = 0;
    int threads = 1;
    int settle = -1;
    std::string filter = "2048";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--paired=", 0) == 0) rounds = std::atoi(arg.c_str() + 9);
        if (arg.rfind("--cases=", 0) == 0) filter = arg.substr(8);
        if (arg.rfind("--threads=", 0) == 0) threads = std::atoi(arg.c_str() + 10);
        if (arg.rfind("--settle=", 0) == 0) settle = std::atoi(arg.c_str() + 9);
    }
    if (rounds > 0) {
#if VELKAR_HAVE_OPENBLAS
        const int count = threads == 0 ? allCpus() : threads;
        return runPaired(rounds, filter, count, settle >= 0 ? settle : count > 1 ? 250 : 0);
#else
        std::fprintf(stderr, "the paired mode needs OpenBLAS\n");
        return 1;
#endif
    }
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
