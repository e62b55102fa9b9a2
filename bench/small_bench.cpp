// Small matrices, 2 x 2 to 32 x 32: what one call costs when the arithmetic is a few hundred
// operations at most, beside Eigen's run-time-sized MatrixXd (partialPivLu for the determinant,
// the inverse and solve) and, for n <= 4, its fixed-size matrices. Eigen rounds differently: a
// time reference only.
//
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c <core> build/bench/small_bench
//   build/bench/small_bench --benchmark_filter=Threads   (every call with every CPU allowed)
//
// "Bare" is initWithValue(0.0, n, n): the cost of making a result at all, which every operation
// that returns a matrix pays.
#include <benchmark/benchmark.h>

#include <cstdint>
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

}  // namespace

BENCHMARK_MAIN();
