// The matrix product against OpenBLAS dgemm and Eigen, in one run.
//
// Velkar is timed from Matrix objects in to a Matrix out, so reading the rows, packing and
// building the result all count against it; OpenBLAS, BLIS (blis.h) and Eigen run on their own
// contiguous matrices. Run on one core with OpenBLAS single-threaded, for example
//   OPENBLAS_NUM_THREADS=1 taskset -c 5 build/bench/product_bench
// Each benchmark reports flops (2 m n k per product) as items_per_second.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"
#include "bench_util.h"
#include "blis.h"

#if VELKAR_HAVE_OPENBLAS
#include <cblas.h>
// An OpenBLAS extension rather than part of the standard CBLAS interface; main calls it before any
// benchmark runs.
extern "C" void openblas_set_num_threads(int);
#endif
#if VELKAR_HAVE_EIGEN
#include <Eigen/Dense>
#endif

namespace {

using velkar::Grid;
using velkar::Matrix;
using velkar::MatrixPtr;

// An m x k left operand times a k x n right one gives m x n: {1000, 200, 1500} is 1000 x 200 times
// 200 x 1500. The inner dimension stands second here, while the BLAS-style calls below take m, n,
// k.
struct Shape {
    int m, k, n;
};

const Shape kShapes[] = {
    {20, 20, 20},       {32, 32, 32},       {48, 48, 48},       {63, 63, 63},      {64, 64, 64},
    {96, 96, 96},       {100, 100, 100},    {128, 128, 128},    {256, 256, 256},   {512, 512, 512},
    {1024, 1024, 1024}, {2048, 2048, 2048}, {4096, 4096, 4096}, {1000, 200, 1500}, {50, 2000, 300}};

using velkar::bench::randomValues;
using velkar::bench::toMatrix;

// Called after the timing loop, when state.iterations() is the number of products that were run.
void setFlops(benchmark::State& state, const Shape& s) {
    // Starting from 2.0 keeps the whole chain in double: at 4096 cubed the count is 137438953472,
    // far beyond int.
    const double flops = 2.0 * s.m * s.k * s.n;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(flops));
}

// The product through the portable kernel, the reference for the bits of the fast one.
bool sameBitsAsPortable(const MatrixPtr& left, const MatrixPtr& right, const MatrixPtr& product) {
    const auto m = static_cast<std::size_t>(left->rows());
    const auto k = static_cast<std::size_t>(right->rows());
    const auto n = static_cast<std::size_t>(right->columns());
    // The spans copy nothing, so the rows they view have to stay alive until multiply returns.
    std::vector<std::span<const double>> a(m), b(k);
    for (std::size_t i = 0; i < m; ++i)
        a[i] = (*left->matrix())[i];
    for (std::size_t j = 0; j < k; ++j)
        b[j] = (*right->matrix())[j];
    Grid out(m, velkar::Row(n));
    std::vector<double*> c;
    for (auto& row : out)
        c.push_back(row.data());
    // Writes through the row pointers in c, so the rows of out must keep their size and place from
    // here back to where c was filled.
    velkar::drivers::multiply(velkar::kernels::kernelSets().front(), a, b, n, c);
    const Grid& got = *product->matrix();
    // Compares bit patterns, not values: 0.0 against -0.0 counts as a difference, while two NaNs
    // with the same bits count as equal; == would decide both the other way.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (std::bit_cast<uint64_t>(got[i][j]) != std::bit_cast<uint64_t>(out[i][j]))
                return false;
    return true;
}

void velkarProduct(benchmark::State& state, Shape s) {
    const auto left = toMatrix(randomValues(std::size_t(s.m) * s.k, 1), s.m, s.k);
    const auto right = toMatrix(randomValues(std::size_t(s.k) * s.n, 2), s.k, s.n);
    {
        const auto product = left->multiplyMatrix(right);
        // Checked once, outside the timed loop. After SkipWithError the loop below runs no
        // iterations, so a product with wrong bits gets an error instead of a time.
        if (!sameBitsAsPortable(left, right, product)) state.SkipWithError("bits differ");
    }
    for (auto _ : state) {
        // The result is released at the end of each pass, so the time covers creating and freeing
        // it; the other libraries write into one c allocated beforehand.
        auto product = left->multiplyMatrix(right);
        benchmark::DoNotOptimize(product);
    }
    setFlops(state, s);
    state.SetLabel(velkar::kernels::activeKernels().name);
}

#if VELKAR_HAVE_OPENBLAS
// Seeds 1 and 2 and the same element counts as in velkarProduct give every library the same
// operands.
void openblasProduct(benchmark::State& state, Shape s) {
    const auto a = randomValues(std::size_t(s.m) * s.k, 1);
    const auto b = randomValues(std::size_t(s.k) * s.n, 2);
    std::vector<double> c(std::size_t(s.m) * s.n);
    for (auto _ : state) {
        // In row-major order the leading dimension is the row length: k for a, n for b and c. Beta
        // 0.0 overwrites c, so nothing carries over from the previous pass.
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0, a.data(), s.k,
                    b.data(), s.n, 0.0, c.data(), s.n);
        benchmark::DoNotOptimize(c.data());
        // Together with the escaped pointer above, makes the compiler treat the writes to c as
        // observed, so it can't drop them.
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
}
#endif

void blisProduct(benchmark::State& state, Shape s) {
    const auto& blis = velkar::bench::Blis::get(false);
    // Only this case is marked as skipped; the other libraries still run.
    if (!blis.available()) return state.SkipWithError("BLIS not found");
    const auto a = randomValues(std::size_t(s.m) * s.k, 1);
    const auto b = randomValues(std::size_t(s.k) * s.n, 2);
    std::vector<double> c(std::size_t(s.m) * s.n);
    for (auto _ : state) {
        blis.multiply(s.m, s.n, s.k, a.data(), b.data(), c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
}

#if VELKAR_HAVE_EIGEN
void eigenProduct(benchmark::State& state, Shape s) {
    using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const auto av = randomValues(std::size_t(s.m) * s.k, 1);
    const auto bv = randomValues(std::size_t(s.k) * s.n, 2);
    // Assigning the Map copies the values into Eigen's own storage before timing starts.
    const RowMatrix a = Eigen::Map<const RowMatrix>(av.data(), s.m, s.k);
    const RowMatrix b = Eigen::Map<const RowMatrix>(bv.data(), s.k, s.n);
    RowMatrix c(s.m, s.n);
    for (auto _ : state) {
        // noalias writes straight into c without a temporary, which is valid only because c is
        // neither a nor b.
        c.noalias() = a * b;
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
}
#endif

int registerAll() {
    for (const Shape& s : kShapes) {
        char name[64];
        // Gives names such as velkar/1000x200x1500, in the order m, k, n, which --benchmark_filter
        // can select by library or by shape.
        std::snprintf(name, sizeof name, "%dx%dx%d", s.m, s.k, s.n);
        const std::string suffix = name;
        benchmark::RegisterBenchmark(("velkar/" + suffix).c_str(), velkarProduct, s)
            ->Unit(benchmark::kMicrosecond);
#if VELKAR_HAVE_OPENBLAS
        benchmark::RegisterBenchmark(("openblas/" + suffix).c_str(), openblasProduct, s)
            ->Unit(benchmark::kMicrosecond);
#endif
        benchmark::RegisterBenchmark(("blis/" + suffix).c_str(), blisProduct, s)
            ->Unit(benchmark::kMicrosecond);
#if VELKAR_HAVE_EIGEN
        benchmark::RegisterBenchmark(("eigen/" + suffix).c_str(), eigenProduct, s)
            ->Unit(benchmark::kMicrosecond);
#endif
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if VELKAR_HAVE_OPENBLAS
    // The library starts no thread, so OpenBLAS runs on one thread too.
    setenv("OPENBLAS_NUM_THREADS", "1", 0);
    // The setenv above, with overwrite 0, keeps a value the caller has set; this call sets one
    // thread in either case.
    openblas_set_num_threads(1);
#endif
    // Benchmarks registered at run time must exist before RunSpecifiedBenchmarks looks for them.
    registerAll();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever remains, such as a mistyped
    // flag, ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
