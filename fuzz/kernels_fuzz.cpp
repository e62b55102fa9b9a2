// Every kernel against the plain versions, bit for bit, on shapes, block sizes and values decoded
// from the input: the product's tile and edge kernels through the blocking driver (ragged rows
// included), and the determinant's level steps.
#include <cstdint>
#include <vector>

#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/minors.h"
#include "Velkar/kernels/product.h"
#include "fuzz_util.h"
#include "oracle/determinant.h"
#include "oracle/product.h"

namespace velkar::fuzz {
namespace {

constexpr double kMarker = -12345.678;

// A rows x columns grid whose rows may be cut short.
Grid makeGrid(Bytes& in, std::size_t rows, std::size_t columns) {
    Grid g(rows, Row(columns));
    const bool ragged = in.byte() % 4 == 0;
    for (auto& row : g) {
        for (auto& x : row)
            x = in.value();
        if (ragged && in.byte() % 3 == 0) row.resize(in.byte() % (columns + 1));
    }
    return g;
}

void checkProduct(Bytes& in) {
    const std::size_t m = in.byte() % 20, depth = in.byte() % 20, n = in.byte() % 20;
    Grid a = makeGrid(in, m, depth);
    Grid b = makeGrid(in, depth, n);
    kernels::ProductBlocking blocking;
    blocking.rows = kernels::kProductMr * (1 + in.byte() % 3);
    blocking.depth = 1 + in.byte() % 7;
    blocking.columns = kernels::kProductNr * (1 + in.byte() % 3);

    const auto left =
        Matrix::initWithValue(0.0, static_cast<int32_t>(m), static_cast<int32_t>(depth));
    *left->matrix() = a;
    const auto right =
        Matrix::initWithValue(0.0, static_cast<int32_t>(depth), static_cast<int32_t>(n));
    *right->matrix() = b;
    const MatrixPtr expected = oracle::multiplyMatrix(*left, right);

    std::vector<std::span<const double>> aRows(a.begin(), a.end());
    std::vector<std::span<const double>> bRows(b.begin(), b.end());
    for (const kernels::KernelSet* set : kernels::availableKernelSets()) {
        Grid c(m, Row(n, kMarker));
        std::vector<double*> cRows;
        for (auto& row : c)
            cRows.push_back(row.data());
        kernels::multiply(set->product, aRows, bRows, n, cRows, blocking);
        expectSameGrid(c, *expected->matrix(), set->name);
    }
}

// The determinant and every minor of an n x n matrix (n <= 6, cheap for the recursion) through the
// level steps of each instruction set and low-group size, against the recursion.
void checkDeterminant(Bytes& in) {
    const int n = in.byte() % 7;
    const int lowColumns = in.byte() % (kernels::kLowColumns + 1);
    std::vector<double> a(static_cast<std::size_t>(n * n));
    for (auto& x : a)
        x = in.value();
    const auto m = Matrix::initWithValue(0.0, n, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            m->setElementAtRow(r, c, a[static_cast<std::size_t>(r * n + c)]);
    const double expected = oracle::getDeterminant(m);
    std::vector<double> expectedMinors(a.size());
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            expectedMinors[static_cast<std::size_t>(r * n + c)] =
                oracle::getDeterminant(oracle::minorOf(m, r, c));
    for (const kernels::KernelSet* set : kernels::availableKernelSets()) {
        if (!sameBits(kernels::expansionDeterminant(a, n, set->expandLevel, lowColumns), expected))
            fail("expansionDeterminant");
        std::vector<double> minors(a.size(), kMarker);
        if (!sameBits(kernels::expansionMinors(a, n, minors, set->expandLevel, lowColumns),
                      expected))
            fail("expansionMinors: determinant");
        for (std::size_t i = 0; i < minors.size(); ++i)
            if (!sameBits(minors[i], expectedMinors[i])) fail("expansionMinors: minor");
    }
}

}  // namespace
}  // namespace velkar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    velkar::fuzz::Bytes in(data, size);
    if (in.byte() % 2)
        velkar::fuzz::checkProduct(in);
    else
        velkar::fuzz::checkDeterminant(in);
    return 0;
}
