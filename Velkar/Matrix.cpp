// Storage, construction and element access.
#include "Velkar/Matrix.h"

#include <algorithm>
#include <utility>

#include "Velkar/detail/grid.h"

namespace velkar {

using detail::extent;

// The matrix and its shared count in one allocation; Matrix's constructor is private, and a
// nested class may call it.
struct Matrix::Made final : Matrix {
    Made(int32_t rows, int32_t columns, Grid&& grid, bool present) noexcept
        : Matrix(rows, columns, std::move(grid), present) {}
};

Matrix::Matrix(int32_t rows, int32_t columns, Grid&& grid, bool present) noexcept
    : rows_(rows), columns_(columns), grid_(std::move(grid), present) {}

// Creation of a matrix ends here for adopt and init alike, so that self_ is filled in before a
// caller can see the object.
MatrixPtr Matrix::make(Grid&& grid, int32_t rows, int32_t columns, bool present) {
    MatrixPtr m = std::make_shared<Made>(rows, columns, std::move(grid), present);
    // The constructor cannot do this, because no shared_ptr owns the object until make_shared
    // returns. The link is weak: a strong one would keep the matrix alive for ever.
    m->self_ = m;
    return m;
}

MatrixPtr Matrix::adopt(Grid&& grid, int32_t rows, int32_t columns) {
    return make(std::move(grid), rows, columns, true);
}

MatrixPtr Matrix::init() {
    // With present false the slot's get() is null, which tells this matrix from a 0 x 0 one made
    // by adopt.
    return make(Grid{}, 0, 0, false);
}

MatrixPtr Matrix::initWithArray(const Grid& source, int32_t rows, int32_t columns) {
    const std::size_t rowCount = extent(rows);
    const std::size_t columnCount = extent(columns);
    Grid grid;
    grid.reserve(rowCount);
    for (std::size_t r = 0; r < rowCount; ++r) {
        Row& row = grid.emplace_back(columnCount);  // zero-filled: a missing element reads as 0.0
        if (r < source.size()) {
            const Row& from = source[r];
            // With three columns, a source row of five elements gives its first three, and a row
            // of two leaves the third at 0.0.
            const std::size_t n = std::min(from.size(), columnCount);
            std::copy_n(from.begin(), n, row.begin());
        }
    }
    return adopt(std::move(grid), rows, columns);
}

MatrixPtr Matrix::initWithValue(Number value, int32_t rows, int32_t columns) {
    const double fill = value.value_or(0.0);
    Grid grid;
    grid.reserve(extent(rows));
    for (std::size_t r = 0; r < extent(rows); ++r)
        grid.emplace_back(extent(columns), fill);
    return adopt(std::move(grid), rows, columns);
}

Number Matrix::getElementAtRow(int32_t row, int32_t column) const {
    // Negative indices must go before the casts to size_t, which would turn them into huge values.
    // A matrix from init() has no rows, so it returns here too.
    if (row < 0 || column < 0 || row >= rows_ || column >= columns_) return std::nullopt;
    const auto values = detail::limitedRow(grid_.get(), row, columns_);
    if (static_cast<std::size_t>(column) >= values.size()) return std::nullopt;
    return values[static_cast<std::size_t>(column)];
}

void Matrix::setElementAtRow(int32_t row, int32_t column, Number value) {
    if (row < 0 || column < 0 || row >= rows_ || column >= columns_) return;
    Grid* const grid = grid_.get();
    // The grid may have lost rows through matrix(), so rows_ alone does not prove that this row
    // exists.
    if (grid == nullptr || static_cast<std::size_t>(row) >= grid->size()) return;
    Row& target = (*grid)[static_cast<std::size_t>(row)];
    if (static_cast<std::size_t>(column) >= target.size()) return;
    target[static_cast<std::size_t>(column)] = value.value_or(0.0);
}

GridPtr Matrix::matrix() const {
    // The grid shares the matrix's count: whoever holds it keeps the block that holds both.
    Grid* const grid = grid_.get();
    // Without this test the result would hold a null pointer yet still keep the matrix alive.
    if (grid == nullptr) return nullptr;
    return GridPtr(self_.lock(), grid);
}

int32_t Matrix::rows() const {
    return rows_;
}

int32_t Matrix::columns() const {
    return columns_;
}

}  // namespace velkar
