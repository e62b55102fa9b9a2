// The matrix product.
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/internal.h"
#include "Velkar/kernels/cpu.h"
#include "Velkar/kernels/product.h"

namespace velkar {

using detail::extent;

MatrixPtr Matrix::multiplyMatrix(const MatrixPtr& other) const {
    // An absent matrix counts as 0 x 0.
    const int32_t inner = other ? other->rows_ : 0;
    const int32_t otherColumns = other ? other->columns_ : 0;
    if (columns_ != inner) return nullptr;

    const std::size_t rowCount = extent(rows_);
    const std::size_t columnCount = extent(otherColumns);
    const std::size_t depth = extent(inner);
    Grid grid;
    grid.reserve(rowCount);
    for (std::size_t i = 0; i < rowCount; ++i)
        grid.emplace_back(columnCount);  // +0.0 everywhere: the result when the inner size is 0

    if (rowCount > 0 && columnCount > 0 && depth > 0) {
        // Each row's length is checked once here: the spans end at the grid limit, and the
        // packing reads a missing element as 0.0.
        std::vector<std::span<const double>> a(rowCount);
        for (std::size_t i = 0; i < rowCount; ++i)
            a[i] = detail::limitedRow(grid_.get(), static_cast<int32_t>(i), columns_);
        std::vector<std::span<const double>> b(depth);
        for (std::size_t k = 0; k < depth; ++k)
            b[k] = detail::limitedRow(other->grid_.get(), static_cast<int32_t>(k), otherColumns);
        std::vector<double*> c(rowCount);
        for (std::size_t i = 0; i < rowCount; ++i)
            c[i] = grid[i].data();
        static const kernels::ProductKernel kernel = kernels::productKernel(kernels::detectedIsa());
        kernels::multiply(kernel, a, b, columnCount, c);
    }
    return adopt(std::move(grid), rows_, otherColumns);
}

}  // namespace velkar
