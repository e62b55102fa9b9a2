// Row and column statistics at n = 4096 against a plain summing loop over the same elements: one
// dependent chain of additions over the same memory, which no exact sum can beat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "Velkar/Matrix.h"

namespace {

using velkar::Matrix;
using velkar::MatrixPtr;

constexpr int32_t kSize = 4096;
// Must stay below kSize, since the plain loops index the grid with it unchecked.
constexpr int32_t kIndex = 1234;

// Built on the first call and then shared, so all cases read the same elements; the fixed seed
// repeats them from run to run.
const MatrixPtr& square() {
    static const MatrixPtr m = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        auto result = Matrix::initWithValue(0.0, kSize, kSize);
        for (auto& row : *result->matrix())
            for (double& x : row)
                x = value(rng);
        return result;
    }();
    return m;
}

void plainRowSum(benchmark::State& state) {
    // Calling square() before the timed loop keeps filling the matrix out of the measurement.
    const auto& row = (*square()->matrix())[kIndex];
    for (auto _ : state) {
        double s = 0.0;
        for (const double x : row)
            s += x;
        // Makes the sum count as used, so the compiler cannot drop the loop above.
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * kSize);
}

void plainColumnSum(benchmark::State& state) {
    const auto& grid = *square()->matrix();
    for (auto _ : state) {
        double s = 0.0;
        // Takes one element from each row, so successive additions read different rows instead of
        // neighbouring doubles.
        for (const auto& row : grid)
            s += row[kIndex];
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * kSize);
}

// The method is a template argument, so each instantiation has its call target fixed at compile
// time.
template <velkar::Number (Matrix::*operation)(int32_t) const>
void library(benchmark::State& state) {
    const Matrix& m = *square();
    for (auto _ : state) {
        auto result = (m.*operation)(kIndex);
        benchmark::DoNotOptimize(result);
    }
    // One call counts as 4096 items whichever statistic runs, which keeps rates comparable with
    // the plain loops.
    state.SetItemsProcessed(state.iterations() * kSize);
}

BENCHMARK(plainRowSum);
BENCHMARK(library<&Matrix::sumRowAtIndex>)->Name("sumRowAtIndex");
BENCHMARK(library<&Matrix::meanAtRowIndex>)->Name("meanAtRowIndex");
BENCHMARK(library<&Matrix::standardDevAtRowIndex>)->Name("standardDevAtRowIndex");
BENCHMARK(plainColumnSum);
BENCHMARK(library<&Matrix::sumColumnAtIndex>)->Name("sumColumnAtIndex");
BENCHMARK(library<&Matrix::meanAtColumnIndex>)->Name("meanAtColumnIndex");
BENCHMARK(library<&Matrix::standardDevAtColumnIndex>)->Name("standardDevAtColumnIndex");

}  // namespace

BENCHMARK_MAIN();
