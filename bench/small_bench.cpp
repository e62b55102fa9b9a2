// Small matrices, 2 x 2 to 32 x 32: what one call costs when the arithmetic is a few hundred
// operations at most, beside Eigen's run-time-sized MatrixXd (partialPivLu for the determinant,
// the inverse and solve) and, for n <= 4, its fixed-size matrices. Eigen rounds differently: a
// time reference only.
//
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c <core> build/bench/small_bench
//   build/bench/small_bench --benchmark_filter=Threads   (every call with every CPU allowed)
//   build/bench/small_bench --paired=ROUNDS [--cases=REGEX] [--threads[=N]]   (see runPaired)
//
// "Bare" is initWithValue(0.0, n, n): the cost of making a result at all, which every operation
// that returns a matrix pays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "Velkar/Matrix.h"
#include "bench_util.h"

#if VELKAR_HAVE_EIGEN
#include <Eigen/Dense>
#endif

namespace {

using velkar::Matrix;
using velkar::MatrixPtr;
using velkar::bench::medianOf;

// A random n x n matrix with a dominant diagonal, so that elimination never meets a zero pivot
// and the inverse exists.
std::vector<double> values(int n, uint64_t seed) {
    std::vector<double> v = velkar::bench::randomValues(static_cast<std::size_t>(n * n), seed);
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i * n + i)] += static_cast<double>(n);
    return v;
}

MatrixPtr square(int n, uint64_t seed = 1) {
    return velkar::bench::toMatrix(values(n, seed), n, n);
}

int size(const benchmark::State& state) {
    return static_cast<int>(state.range(0));
}

// Runs op on one thread (the default) or, for the Threads variants, with every CPU allowed.
template <class Op>
void run(benchmark::State& state, bool threads, Op op) {
    if (threads) Matrix::setThreadCount(0);
    for (auto _ : state) {
        if constexpr (std::is_same_v<decltype(op()), velkar::Number>) {
            // A Number is read as a caller reads it, flag and value, as Eigen's double is;
            // keeping the optional whole would store its two registers and load them back as
            // one 16-byte value, a load that no store forwards, and time that wait instead.
            benchmark::DoNotOptimize(op().value_or(0.0));
        } else {
            benchmark::DoNotOptimize(op());
        }
    }
    Matrix::setThreadCount(1);
}

void Bare(benchmark::State& state) {
    const int n = size(state);
    run(state, false, [n] { return Matrix::initWithValue(0.0, n, n); });
}

// The bare result of a one-column solve: n + 2 blocks, as the n x n one.
void BareColumn(benchmark::State& state) {
    const int n = size(state);
    run(state, false, [n] { return Matrix::initWithValue(0.0, n, 1); });
}

#define VELKAR_SMALL_BENCH(Name, setup, call)             \
    void Velkar##Name(benchmark::State& state) {          \
        const int n = size(state);                        \
        setup;                                            \
        run(state, false, [&] { return call; });          \
    }                                                     \
    void Velkar##Name##Threads(benchmark::State& state) { \
        const int n = size(state);                        \
        setup;                                            \
        run(state, true, [&] { return call; });           \
    }

VELKAR_SMALL_BENCH(Product, const MatrixPtr a = square(n, 1);
                   const MatrixPtr b = square(n, 2), a->multiplyMatrix(b))
VELKAR_SMALL_BENCH(Add, const MatrixPtr a = square(n, 1);
                   const MatrixPtr b = square(n, 2), a->addMatrix(b))
VELKAR_SMALL_BENCH(Scale, const MatrixPtr a = square(n, 1), a->multiplyScalar(1.5))
VELKAR_SMALL_BENCH(Transpose, const MatrixPtr a = square(n, 1), a->transpose())
VELKAR_SMALL_BENCH(StandardDeviation, const MatrixPtr a = square(n, 1),
                   a->standardDevAtColumnIndex(0))
VELKAR_SMALL_BENCH(Determinant, const MatrixPtr a = square(n, 1), a->getDeterminant())
VELKAR_SMALL_BENCH(Inverse, const MatrixPtr a = square(n, 1), a->inverse())
VELKAR_SMALL_BENCH(DeterminantByElimination, const MatrixPtr a = square(n, 1),
                   a->determinantByElimination())
VELKAR_SMALL_BENCH(InverseByElimination, const MatrixPtr a = square(n, 1),
                   a->inverseByElimination())
VELKAR_SMALL_BENCH(Solve, const MatrixPtr a = square(n, 1);
                   const MatrixPtr b = velkar::bench::toMatrix(
                       velkar::bench::randomValues(static_cast<std::size_t>(n), 3), n, 1),
                   a->solve(b))

#undef VELKAR_SMALL_BENCH

void sizes(benchmark::internal::Benchmark* b) {
    for (const int n : {2, 3, 4, 5, 6, 8, 12, 16, 32})
        b->Arg(n);
}

void exactSizes(benchmark::internal::Benchmark* b) {
    for (const int n : {2, 3, 4, 5, 6, 8, 12, 16})
        b->Arg(n);
}

BENCHMARK(Bare)->Apply(sizes);
BENCHMARK(BareColumn)->Apply(sizes);
BENCHMARK(VelkarProduct)->Apply(sizes);
BENCHMARK(VelkarAdd)->Apply(sizes);
BENCHMARK(VelkarScale)->Apply(sizes);
BENCHMARK(VelkarTranspose)->Apply(sizes);
BENCHMARK(VelkarStandardDeviation)->Apply(sizes);
BENCHMARK(VelkarDeterminant)->Apply(exactSizes);
BENCHMARK(VelkarInverse)->Apply(exactSizes);
BENCHMARK(VelkarDeterminantByElimination)->Apply(sizes);
BENCHMARK(VelkarInverseByElimination)->Apply(sizes);
BENCHMARK(VelkarSolve)->Apply(sizes);
BENCHMARK(VelkarProductThreads)->Apply(sizes);
BENCHMARK(VelkarAddThreads)->Apply(sizes);
BENCHMARK(VelkarScaleThreads)->Apply(sizes);
BENCHMARK(VelkarTransposeThreads)->Apply(sizes);
BENCHMARK(VelkarStandardDeviationThreads)->Apply(sizes);
BENCHMARK(VelkarDeterminantThreads)->Apply(exactSizes);
BENCHMARK(VelkarInverseThreads)->Apply(exactSizes);
BENCHMARK(VelkarDeterminantByEliminationThreads)->Apply(sizes);
BENCHMARK(VelkarInverseByEliminationThreads)->Apply(sizes);
BENCHMARK(VelkarSolveThreads)->Apply(sizes);

#if VELKAR_HAVE_EIGEN

Eigen::MatrixXd eigenSquare(int n, uint64_t seed = 1) {
    const std::vector<double> v = values(n, seed);
    Eigen::MatrixXd m(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m(i, j) = v[static_cast<std::size_t>(i * n + j)];
    return m;
}

void EigenProduct(benchmark::State& state) {
    const Eigen::MatrixXd a = eigenSquare(size(state), 1), b = eigenSquare(size(state), 2);
    for (auto _ : state) {
        Eigen::MatrixXd c = a * b;
        benchmark::DoNotOptimize(c.data());
    }
}

void EigenAdd(benchmark::State& state) {
    const Eigen::MatrixXd a = eigenSquare(size(state), 1), b = eigenSquare(size(state), 2);
    for (auto _ : state) {
        Eigen::MatrixXd c = a + b;
        benchmark::DoNotOptimize(c.data());
    }
}

void EigenScale(benchmark::State& state) {
    const Eigen::MatrixXd a = eigenSquare(size(state), 1);
    for (auto _ : state) {
        Eigen::MatrixXd c = 1.5 * a;
        benchmark::DoNotOptimize(c.data());
    }
}

void EigenTranspose(benchmark::State& state) {
    const Eigen::MatrixXd a = eigenSquare(size(state), 1);
    for (auto _ : state) {
        Eigen::MatrixXd c = a.transpose();
        benchmark::DoNotOptimize(c.data());
    }
}

void EigenDeterminant(benchmark::State& state) {
    const Eigen::MatrixXd a = eigenSquare(size(state), 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(a.partialPivLu().determinant());
}

void EigenInverse(benchmark::State& state) {
    const Eigen::MatrixXd a = eigenSquare(size(state), 1);
    for (auto _ : state) {
        Eigen::MatrixXd c = a.partialPivLu().inverse();
        benchmark::DoNotOptimize(c.data());
    }
}

void EigenSolve(benchmark::State& state) {
    const int n = size(state);
    const Eigen::MatrixXd a = eigenSquare(n, 1);
    const std::vector<double> bv = velkar::bench::randomValues(static_cast<std::size_t>(n), 3);
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; ++i)
        b(i) = bv[static_cast<std::size_t>(i)];
    for (auto _ : state) {
        Eigen::VectorXd x = a.partialPivLu().solve(b);
        benchmark::DoNotOptimize(x.data());
    }
}

// The fixed-size matrices, whose size the compiler knows: closed forms, no allocation.
template <int N>
Eigen::Matrix<double, N, N> eigenFixed(uint64_t seed) {
    const std::vector<double> v = values(N, seed);
    Eigen::Matrix<double, N, N> m;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            m(i, j) = v[static_cast<std::size_t>(i * N + j)];
    return m;
}

template <int N>
void EigenFixedDeterminant(benchmark::State& state) {
    const auto a = eigenFixed<N>(1);
    for (auto _ : state) {
        auto copy = a;
        benchmark::DoNotOptimize(copy);
        benchmark::DoNotOptimize(copy.determinant());
    }
}

template <int N>
void EigenFixedInverse(benchmark::State& state) {
    const auto a = eigenFixed<N>(1);
    for (auto _ : state) {
        auto copy = a;
        benchmark::DoNotOptimize(copy);
        Eigen::Matrix<double, N, N> c = copy.inverse();
        benchmark::DoNotOptimize(c);
    }
}

template <int N>
void EigenFixedProduct(benchmark::State& state) {
    const auto a = eigenFixed<N>(1), b = eigenFixed<N>(2);
    for (auto _ : state) {
        auto copy = a;
        benchmark::DoNotOptimize(copy);
        Eigen::Matrix<double, N, N> c = copy * b;
        benchmark::DoNotOptimize(c);
    }
}

BENCHMARK(EigenProduct)->Apply(sizes);
BENCHMARK(EigenAdd)->Apply(sizes);
BENCHMARK(EigenScale)->Apply(sizes);
BENCHMARK(EigenTranspose)->Apply(sizes);
BENCHMARK(EigenDeterminant)->Apply(sizes);
BENCHMARK(EigenInverse)->Apply(sizes);
BENCHMARK(EigenSolve)->Apply(sizes);
BENCHMARK(EigenFixedDeterminant<2>);
BENCHMARK(EigenFixedDeterminant<3>);
BENCHMARK(EigenFixedDeterminant<4>);
BENCHMARK(EigenFixedInverse<2>);
BENCHMARK(EigenFixedInverse<3>);
BENCHMARK(EigenFixedInverse<4>);
BENCHMARK(EigenFixedProduct<2>);
BENCHMARK(EigenFixedProduct<3>);
BENCHMARK(EigenFixedProduct<4>);

#endif

// The paired mode: a call and its reference timed in turn, a batch of calls each, round after
// round, so that both meet the same state of a machine whose speed moves from minute to minute.
// The reference is a bare result of the same size or, with threads (>= 0), the same call at one
// thread while the timed one runs with that thread count (0: every CPU allowed). Prints, per case,
// each side's minimum and median batch (ns per call) and the call's time over the reference's: by
// the minima, and the median and range of the rounds' ratios.
struct PairedCase {
    std::string name;
    int n;
    std::function<MatrixPtr()> call;
};

int runPaired(int rounds, const std::string& filter, int threads) {
    std::vector<PairedCase> cases;
    for (const int n : {2, 3, 4, 5, 6, 8, 12, 16, 32}) {
        const std::string size = "/" + std::to_string(n);
        const MatrixPtr a = square(n, 1);
        const MatrixPtr b = square(n, 2);
        cases.push_back({"product" + size, n, [a, b] { return a->multiplyMatrix(b); }});
        cases.push_back({"add" + size, n, [a, b] { return a->addMatrix(b); }});
        cases.push_back({"scale" + size, n, [a] { return a->multiplyScalar(1.5); }});
        cases.push_back({"transpose" + size, n, [a] { return a->transpose(); }});
    }
    const std::regex pattern(filter);
    std::printf("%-14s %9s %9s %9s %9s %9s %9s %13s\n", "case", "ref min", "ref med", "call min",
                "call med", "by minima", "by pairs", "pairs range");
    for (const PairedCase& c : cases) {
        if (!std::regex_search(c.name, pattern)) continue;
        const int n = c.n;
        const std::function<MatrixPtr()> reference =
            threads >= 0
                ? c.call
                : std::function<MatrixPtr()>([n] { return Matrix::initWithValue(0.0, n, n); });
        // About 0.1 ms a batch: long beside the clock's cost, short beside the machine's drift.
        constexpr int kCalls = 1000;
        const auto timed = [threads](const std::function<MatrixPtr()>& call, bool many) {
            Matrix::setThreadCount(many ? threads : 1);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kCalls; ++i)
                benchmark::DoNotOptimize(call());
            const auto end = std::chrono::steady_clock::now();
            Matrix::setThreadCount(1);
            return std::chrono::duration<double, std::nano>(end - start).count() / kCalls;
        };
        timed(reference, false);
        timed(c.call, threads >= 0);
        const velkar::bench::InTurn t = velkar::bench::inTurn(
            rounds, [&] { return timed(reference, false); },
            [&] { return timed(c.call, threads >= 0); });
        const std::vector<double>& ref = t.first;
        const std::vector<double>& call = t.second;
        const std::vector<double>& ratios = t.ratios;
        const double refMin = *std::min_element(ref.begin(), ref.end());
        const double callMin = *std::min_element(call.begin(), call.end());
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%-14s %9.1f %9.1f %9.1f %9.1f %9.3f %9.3f %6.3f-%.3f\n", c.name.c_str(),
                    refMin, medianOf(ref), callMin, medianOf(call), callMin / refMin,
                    medianOf(ratios), *low, *high);
    }
    if (threads < 0) {
        std::printf("(ns per call; reference: initWithValue(0.0, n, n))\n");
    } else {
        Matrix::setThreadCount(threads);
        std::printf("(ns per call; reference: the same call at one thread, the call at %d)\n",
                    static_cast<int>(Matrix::threadCount()));
        Matrix::setThreadCount(1);
    }
    return 0;
}

}  // namespace

// --paired=ROUNDS [--cases=REGEX] [--threads[=N]]: the paired mode above instead of the
// benchmarks (cases named product/N, add/N, scale/N, transpose/N for N = 2 ... 32); --threads
// alone is every CPU allowed.
int main(int argc, char** argv) {
    int rounds = 0;
    int threads = -1;
    std::string filter = ".";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--paired=", 0) == 0) rounds = std::atoi(arg.c_str() + 9);
        if (arg.rfind("--cases=", 0) == 0) filter = argv[i] + 8;
        if (arg == "--threads") threads = 0;
        if (arg.rfind("--threads=", 0) == 0) threads = std::atoi(arg.c_str() + 10);
    }
    if (rounds > 0) return runPaired(rounds, filter, threads);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
