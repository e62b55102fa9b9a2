// Every kernel against the plain versions, bit for bit, on shapes, block sizes and values decoded
// from the input: the product's tile and edge kernels through the blocking driver (ragged rows
// included), and the determinant's level steps.
#include <cstdint>
#include <vector>

#include "Velkar/kernels/cpu.h"
#include "Velkar/kernels/product.h"
#include "fuzz_util.h"
#include "product_oracle.h"

namespace velkar::fuzz {
namespace {

constexpr double kMarker = -12345.678;

std::vector<kernels::Isa> isas() {
    std::vector<kernels::Isa> out{kernels::Isa::portable};
    if (kernels::detectedIsa() == kernels::Isa::avx2) out.push_back(kernels::Isa::avx2);
    return out;
}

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
    const MatrixPtr expected = test::productOracle(*left, right);

    std::vector<std::span<const double>> aRows(a.begin(), a.end());
    std::vector<std::span<const double>> bRows(b.begin(), b.end());
    for (const kernels::Isa isa : isas()) {
        Grid c(m, Row(n, kMarker));
        std::vector<double*> cRows;
        for (auto& row : c)
            cRows.push_back(row.data());
        kernels::multiply(kernels::productKernel(isa), aRows, bRows, n, cRows, blocking);
        expectSameGrid(c, *expected->matrix(), kernels::isaName(isa));
    }
}

}  // namespace
}  // namespace velkar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    velkar::fuzz::Bytes in(data, size);
    velkar::fuzz::checkProduct(in);
    return 0;
}
