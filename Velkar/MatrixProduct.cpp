// The matrix product.
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/buffers.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/grid_build.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/small.h"

namespace velkar {

using detail::extent;

namespace {

// The row views of one product; a small product keeps them on the stack (up to 128 x 128 by
// 128 x 128, the products the driver reads in place), so that it makes no allocation of its own
// beside the result's. The views are made as they are set, so that a small product does not
// first clear the whole inline buffer.
template <class T>
using Views = detail::InlineBuffer<T, 256>;

// The product of a small right-hand side (at most kernels::kSmallProduct rows and columns),
// computed straight into the result's rows: B once and each row of A in turn copied to the
// stack, a missing element as 0.0, and no view buffer, packing or thread check. A product of
// whole rows goes to the set's small kernel first where it has one and the result is at most
// 16 rows; this path takes the rest, whatever its rows' lengths.
Grid smallProduct(const Grid* left, int32_t rows, int32_t inner, const Grid* right,
                  int32_t columns) {
    constexpr std::size_t kSide = kernels::kSmallProduct;
    const std::size_t depth = extent(inner);
    const std::size_t width = extent(columns);
    // Element by element, at the full width: a copy loop would become a call for a few values.
    double b[kSide * kSide];
    for (std::size_t k = 0; k < kSide; ++k) {
        const auto row = detail::limitedRow(right, static_cast<int32_t>(k), columns);
        for (std::size_t j = 0; j < kSide; ++j)
            b[k * kSide + j] = k < depth && j < row.size() ? row[j] : 0.0;
    }
    const std::size_t rowCount = extent(rows);
    Grid grid;
    grid.reserve(rowCount);
    for (std::size_t i = 0; i < rowCount; ++i) {
        const auto row = detail::limitedRow(left, static_cast<int32_t>(i), inner);
        double a[kSide];
        for (std::size_t k = 0; k < kSide; ++k)
            a[k] = k < row.size() ? row[k] : 0.0;
        double c[kSide];
        kernels::smallProductRow(a, b, depth, width, c);
        grid.emplace_back(c, c + width);
    }
    return grid;
}

// The rows of grid from 0 to count - 1 (count <= kernels::kSmallProductSide) into rows when
// grid has them all with at least length elements each.
bool wholeRows(const Grid* grid, std::size_t count, std::size_t length, const double** rows) {
    if (grid == nullptr || grid->size() < count) return false;
    const Row* const first = grid->data();
    for (std::size_t i = 0; i < count; ++i) {
        if (first[i].size() < length) return false;
        rows[i] = first[i].data();
    }
    return true;
}

}  // namespace

MatrixPtr Matrix::multiplyMatrix(const MatrixPtr& other) const {
    // A small product goes straight to its kernel, before any view or thread check; its bits
    // are the general path's.
    const int32_t inner = other ? other->rows_ : 0;
    const int32_t otherColumns = other ? other->columns_ : 0;
    // Up to 16 x 16 by 16 x 16 with every row whole, the set's kernel computes the whole result
    // on the stack at once, and each row is made from its values.
    constexpr auto kWhole = static_cast<int32_t>(kernels::kSmallProductSide);
    if (columns_ == inner && rows_ > 0 && rows_ <= kWhole && inner > 0 && inner <= kWhole &&
        otherColumns > 0 && otherColumns <= kWhole) {
        const kernels::KernelSet& set = kernels::activeKernels();
        const auto rowCount = static_cast<std::size_t>(rows_);
        const auto depth = static_cast<std::size_t>(inner);
        const auto width = static_cast<std::size_t>(otherColumns);
        const double* rowsA[kernels::kSmallProductSide];
        const double* rowsB[kernels::kSmallProductSide];
        if (set.smallProduct != nullptr && wholeRows(grid_.get(), rowCount, depth, rowsA) &&
            wholeRows(other->grid_.get(), depth, width, rowsB)) {
            double* rowsC[kernels::kSmallProductSide];
            if (detail::spreadRows(rowCount, width)) {
                // Rows of a few capacities (16 columns): zeroed, then written by the kernel,
                // which costs less here than a copy from the stack.
                Grid grid = detail::zeroRows(rowCount, width);
                for (std::size_t i = 0; i < rowCount; ++i)
                    rowsC[i] = grid[i].data();
                set.smallProduct(rowCount, depth, width, rowsA, rowsB, rowsC);
                return adopt(std::move(grid), rows_, otherColumns);
            }
            double values[kernels::kSmallProductSide * kernels::kSmallProductSide];
            for (std::size_t i = 0; i < rowCount; ++i)
                rowsC[i] = values + i * width;
            set.smallProduct(rowCount, depth, width, rowsA, rowsB, rowsC);
            return adopt(detail::rowsFrom(values, rowCount, width), rows_, otherColumns);
        }
    }
    if (columns_ == inner && inner > 0 &&
        static_cast<std::size_t>(inner) <= kernels::kSmallProduct && otherColumns > 0 &&
        static_cast<std::size_t>(otherColumns) <= kernels::kSmallProduct)
        return adopt(smallProduct(grid_.get(), rows_, inner, other->grid_.get(), otherColumns),
                     rows_, otherColumns);
    // Up to 16 x 16 by 16 x 16 the result is computed on the stack and its rows made from their
    // values; the row views stay on the stack too.
    constexpr auto kSide = static_cast<int32_t>(drivers::kSmallProductSide);
    if (columns_ == inner && rows_ <= kSide && inner <= kSide && otherColumns <= kSide) {
        const std::size_t rowCount = extent(rows_);
        const std::size_t depth = extent(inner);
        Views<std::span<const double>> spans(rowCount + depth);
        for (std::size_t i = 0; i < rowCount; ++i)
            spans.set(i, detail::limitedRow(grid_.get(), static_cast<int32_t>(i), columns_));
        for (std::size_t k = 0; k < depth; ++k)
            spans.set(rowCount + k, detail::limitedRow(other->grid_.get(), static_cast<int32_t>(k),
                                                       otherColumns));
        const std::span<const std::span<const double>> all(spans.data(), spans.size());
        return adopt(drivers::smallProduct(kernels::activeKernels(), all.first(rowCount),
                                           all.subspan(rowCount), extent(otherColumns)),
                     rows_, otherColumns);
    }
    return multiplyMatrixContinuing(other, nullptr);
}

MatrixPtr Matrix::multiplyMatrixContinuing(const MatrixPtr& other, const MatrixPtr& partial) const {
    // An absent matrix counts as 0 x 0.
    const int32_t inner = other ? other->rows_ : 0;
    const int32_t otherColumns = other ? other->columns_ : 0;
    if (columns_ != inner) return nullptr;
    if (partial && (partial->rows_ != rows_ || partial->columns_ != otherColumns)) return nullptr;

    const std::size_t rowCount = extent(rows_);
    const std::size_t columnCount = extent(otherColumns);
    const std::size_t depth = extent(inner);
    // Each row's length is checked once here: the spans end at the grid limit, and the packing
    // reads a missing element as 0.0. With partial, its rows (cut the same way) follow: the start
    // of every sum.
    const std::size_t starts = partial ? rowCount : 0;
    Views<std::span<const double>> spans(rowCount + depth + starts);
    for (std::size_t i = 0; i < rowCount; ++i)
        spans.set(i, detail::limitedRow(grid_.get(), static_cast<int32_t>(i), columns_));
    for (std::size_t k = 0; k < depth; ++k)
        spans.set(rowCount + k,
                  detail::limitedRow(other->grid_.get(), static_cast<int32_t>(k), otherColumns));
    for (std::size_t i = 0; i < starts; ++i)
        spans.set(rowCount + depth + i,
                  detail::limitedRow(partial->grid_.get(), static_cast<int32_t>(i), otherColumns));
    const std::span<std::span<const double>> all(spans.data(), spans.size());
    Grid grid =
        drivers::product(kernels::activeKernels(), all.first(rowCount),
                         all.subspan(rowCount, depth), columnCount, all.subspan(rowCount + depth));
    return adopt(std::move(grid), rows_, otherColumns);
}

}  // namespace velkar
