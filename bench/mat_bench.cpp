// What Mat costs over the Matrix members it calls, in one run: each operation through the member
// and through the Mat operator, side by side, at sizes small enough for any overhead to show.
//
// Each pair is named OPERATION/member/N and OPERATION/mat/N; both make and drop a fresh result
// each iteration. Run on one core and compare the two of a pair, for example
//   taskset -c 3 build/bench/mat_bench --benchmark_repetitions=10 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (random interleaving, so that neither side of a pair always inherits the allocator's state
// from the same neighbour).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "Velkar/Mat.h"
#include "bench_util.h"

namespace {

using velkar::Mat;
using velkar::Matrix;
using velkar::MatrixPtr;

Mat randomMat(int n, uint64_t seed) {
    return Mat::fromRowMajor(velkar::bench::randomValues(static_cast<std::size_t>(n) * n, seed), n,
                             n);
}

// The operand pair of size n, with a diagonal large enough for the solves to be well posed.
struct Operands {
    explicit Operands(int n) : a(randomMat(n, 1) + Mat::identity(n) * n), b(randomMat(n, 2)) {}
    Mat a, b;
};

template <class Member>
void viaMember(benchmark::State& state, Member member) {
    const Operands operands(static_cast<int>(state.range(0)));
    const MatrixPtr& a = operands.a.ptr();
    const MatrixPtr& b = operands.b.ptr();
    for (auto _ : state) {
        auto result = member(a, b);
        benchmark::DoNotOptimize(result);
    }
}

template <class Operator>
void viaMat(benchmark::State& state, Operator op) {
    const Operands operands(static_cast<int>(state.range(0)));
    const Mat& a = operands.a;
    const Mat& b = operands.b;
    for (auto _ : state) {
        auto result = op(a, b);
        benchmark::DoNotOptimize(result);
    }
}

// Every column's sum through the member, as a loop over it would collect them.
std::vector<double> columnSums(const MatrixPtr& a) {
    std::vector<double> sums(static_cast<std::size_t>(a->columns()));
    for (int32_t j = 0; j < a->columns(); ++j)
        sums[static_cast<std::size_t>(j)] = a->sumColumnAtIndex(j).value_or(0.0);
    return sums;
}

#define VELKAR_MAT_PAIR(name, member, op, ...)                     \
    BENCHMARK_CAPTURE(viaMember, name##_member,                    \
                      [](const MatrixPtr& a, const MatrixPtr& b) { \
                          (void)a;                                 \
                          (void)b;                                 \
                          return member;                           \
                      })                                           \
        ->Name(#name "/member")                                    \
        ->Arg(2)                                                   \
        ->Arg(4)                                                   \
        ->Arg(16)                                                  \
        ->Arg(64);                                                 \
    BENCHMARK_CAPTURE(viaMat, name##_mat,                          \
                      [](const Mat& a, const Mat& b) {             \
                          (void)a;                                 \
                          (void)b;                                 \
                          return op;                               \
                      })                                           \
        ->Name(#name "/mat")                                       \
        ->Arg(2)                                                   \
        ->Arg(4)                                                   \
        ->Arg(16)                                                  \
        ->Arg(64)

VELKAR_MAT_PAIR(multiply, a->multiplyMatrix(b), a* b);
VELKAR_MAT_PAIR(add, a->addMatrix(b), a + b);
VELKAR_MAT_PAIR(subtract, a->subtractMatrix(b), a - b);
VELKAR_MAT_PAIR(scale, a->multiplyScalar(2.5), a * 2.5);
VELKAR_MAT_PAIR(negate, a->multiplyScalar(-1.0), -a);
VELKAR_MAT_PAIR(transpose, a->transpose(), a.transpose());
VELKAR_MAT_PAIR(solve, a->solve(b), a.solve(b));
VELKAR_MAT_PAIR(inverse, a->inverseByElimination(), a.inverse());
VELKAR_MAT_PAIR(determinant, a->determinantByElimination(), a.determinant());
VELKAR_MAT_PAIR(column_sums, columnSums(a), a.columnSums());

// A compound assignment against the member call whose result replaces the operand.
void compoundMember(benchmark::State& state) {
    const Operands operands(static_cast<int>(state.range(0)));
    MatrixPtr a = operands.a.ptr();
    const MatrixPtr& b = operands.b.ptr();
    for (auto _ : state) {
        a = a->addMatrix(b);
        benchmark::DoNotOptimize(a);
    }
}
void compoundMat(benchmark::State& state) {
    Operands operands(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        operands.a += operands.b;
        benchmark::DoNotOptimize(operands.a);
    }
}
BENCHMARK(compoundMember)->Name("add_assign/member")->Arg(2)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(compoundMat)->Name("add_assign/mat")->Arg(2)->Arg(4)->Arg(16)->Arg(64);

// Reading every element: the member getElementAtRow, Mat's operator(), and Mat's row spans.
void readMember(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Operands operands(n);
    const MatrixPtr& a = operands.a.ptr();
    for (auto _ : state) {
        double sum = 0.0;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j)
                sum += a->getElementAtRow(i, j).value_or(0.0);
        benchmark::DoNotOptimize(sum);
    }
}
void readMat(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Operands operands(n);
    const Mat& a = operands.a;
    for (auto _ : state) {
        double sum = 0.0;
        for (Mat::Index i = 0; i < n; ++i)
            for (Mat::Index j = 0; j < n; ++j)
                sum += a(i, j);
        benchmark::DoNotOptimize(sum);
    }
}
void readMatRows(benchmark::State& state) {
    const Operands operands(static_cast<int>(state.range(0)));
    const Mat& a = operands.a;
    for (auto _ : state) {
        double sum = 0.0;
        for (std::span<const double> row : a.rowSpans())
            for (double x : row)
                sum += x;
        benchmark::DoNotOptimize(sum);
    }
}
// Writing every element: the member setElementAtRow against Mat's operator() for writing.
void writeMember(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Operands operands(n);
    const MatrixPtr& a = operands.a.ptr();
    for (auto _ : state) {
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j)
                a->setElementAtRow(i, j, 0.5);
        benchmark::ClobberMemory();
    }
}
void writeMat(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Operands operands(n);
    Mat& a = operands.a;
    for (auto _ : state) {
        for (Mat::Index i = 0; i < n; ++i)
            for (Mat::Index j = 0; j < n; ++j)
                a(i, j) = 0.5;
        benchmark::ClobberMemory();
    }
}
void writeMatRows(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Operands operands(n);
    Mat& a = operands.a;
    for (auto _ : state) {
        for (Mat::Index i = 0; i < n; ++i)
            for (double& x : a.writableRow(i))
                x = 0.5;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(writeMember)->Name("write/member")->Arg(4)->Arg(64);
BENCHMARK(writeMat)->Name("write/mat")->Arg(4)->Arg(64);
BENCHMARK(writeMatRows)->Name("write/mat_rows")->Arg(4)->Arg(64);

BENCHMARK(readMember)->Name("read/member")->Arg(4)->Arg(64);
BENCHMARK(readMat)->Name("read/mat")->Arg(4)->Arg(64);
BENCHMARK(readMatRows)->Name("read/mat_rows")->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
