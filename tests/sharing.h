// The library's threaded paths reached with small inputs: each operation's driver takes its
// hand-off threshold as a parameter (the library passes the pool's table, detail/handoff.h), and
// the tests pass smaller ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"

namespace velkar::test {

// A threshold that shares every operation with any work among every thread of the count.
inline constexpr double kShareEverything = 1e-12;

// a * b, continued from partial when given, as multiplyMatrixContinuing computes it on the
// library's kernel set, with the product shared among threads from workPerThread multiply-adds on.
// Null when the shapes do not match.
inline MatrixPtr sharedProduct(const MatrixPtr& a, const MatrixPtr& b, double workPerThread,
                               const MatrixPtr& partial = nullptr) {
    const int32_t rows = a ? a->rows() : 0;
    const int32_t inner = a ? a->columns() : 0;
    const int32_t columns = b ? b->columns() : 0;
    if ((b ? b->rows() : 0) != inner) return nullptr;
    if (partial && (partial->rows() != rows || partial->columns() != columns)) return nullptr;
    const auto spans = [](const MatrixPtr& m, int32_t count, int32_t width) {
        std::vector<std::span<const double>> out;
        const GridPtr grid = m ? m->matrix() : nullptr;
        for (int32_t i = 0; i < count; ++i)
            out.push_back(detail::limitedRow(grid.get(), i, width));
        return out;
    };
    // The grids stay alive with the matrices, which the caller holds.
    const auto left = spans(a, rows, inner);
    const auto right = spans(b, inner, columns);
    const auto starts =
        partial ? spans(partial, rows, columns) : std::vector<std::span<const double>>{};
    const Grid grid = drivers::product(kernels::activeKernels(), left, right,
                                       static_cast<std::size_t>(columns), starts, workPerThread);
    return Matrix::initWithArray(grid, rows, columns);
}

}  // namespace velkar::test
